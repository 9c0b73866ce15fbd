#pragma once
// Reads that may run at the same time, each on a pooled connection of its
// own: the summary's groups, the per-device address readers.

#include <functional>
#include <initializer_list>
#include <vector>

namespace kestrum::db {

// Runs every task of on_threads on a thread of its own and then every task of
// here, one after another on the calling thread, and returns when all have
// finished. A thread that cannot be had runs its task on the calling thread
// instead: a task is never lost.
void RunSideBySide(const std::vector<std::function<void()>>& on_threads,
                   std::initializer_list<std::function<void()>> here = {});

}  // namespace kestrum::db
