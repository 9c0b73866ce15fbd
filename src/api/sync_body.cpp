#include "api/sync_body.h"

#include <algorithm>
#include <cstring>

#include "api/response.h"

namespace kestrum::api {
namespace {

// Events of the parser, kept to what binding needs: the two members' last
// values and whether each has the right type. Returning false stops the
// parser (only for a body that is no object at all).
class Reader : public nlohmann::json_sax<Json> {
 public:
  Reader(std::string& device_id, std::vector<std::string>& ids, bool& present)
      : device_id_(device_id), ids_(ids), present_(present) {}

  // Whether both members had their types (as far as the body was read).
  bool bound() const { return !device_bad_ && !ids_bad_; }

  bool null() override { return scalar(true); }
  bool boolean(bool) override { return scalar(false); }
  bool number_integer(number_integer_t) override { return scalar(false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false); }
  bool binary(binary_t&) override { return scalar(false); }

  bool string(string_t& s) override {
    if (depth_ == 0) return false;
    if (depth_ == 2 && in_ids_) {
      ids_.push_back(std::move(s));
    } else if (depth_ == 1 && member_ == Member::kDeviceID) {
      device_id_ = std::move(s);
      device_bad_ = false;
    } else if (depth_ == 1 && member_ == Member::kIDs) {
      ids_bad_ = true;
    }
    return true;
  }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      member_ = k == "device_id" ? Member::kDeviceID : k == "external_ids" ? Member::kIDs : Member::kOther;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Member { kOther, kDeviceID, kIDs };

  // A value other than a string, an object or an array; null reads as an
  // absent member.
  bool scalar(bool null) {
    if (depth_ == 0) return false;
    if (depth_ == 2 && in_ids_) {
      ids_bad_ = true;
    } else if (depth_ == 1 && member_ == Member::kDeviceID) {
      device_id_.clear();
      device_bad_ = !null;
    } else if (depth_ == 1 && member_ == Member::kIDs) {
      ids_.clear();
      present_ = false;
      ids_bad_ = !null;
    }
    return true;
  }

  bool open(bool array) {
    if (depth_ == 0 && array) return false;
    if (depth_ == 2 && in_ids_) {
      ids_bad_ = true;
    } else if (depth_ == 1 && member_ == Member::kDeviceID) {
      device_bad_ = true;
    } else if (depth_ == 1 && member_ == Member::kIDs) {
      ids_.clear();
      present_ = array;
      ids_bad_ = !array;
      in_ids_ = array;
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ == 1) in_ids_ = false;
    return true;
  }

  std::string& device_id_;
  std::vector<std::string>& ids_;
  bool& present_;
  int depth_ = 0;
  Member member_ = Member::kOther;
  bool in_ids_ = false;  // inside the list of external_ids
  bool device_bad_ = false, ids_bad_ = false;
};

// The body as clients send it, read without the JSON library: one object
// holding device_id (a text) and external_ids (a list of texts), each at
// most once, texts of printable ASCII without escapes, JSON white space
// between tokens. Such a body binds the same either way; anything else
// (escapes, other bytes, other members or types, a member twice, a byte
// order mark) gives false and is read by the general reader instead. The
// library's lexer takes some 40 ns an id; this, a few.
class PlainReader {
 public:
  explicit PlainReader(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  bool read(std::string& device_id, std::vector<std::string>& ids, bool& present) {
    bool have_device = false, have_ids = false;
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return rest();
    do {
      space();
      std::string_view key;
      if (!text(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (key == "device_id" && !have_device) {
        std::string_view value;
        if (!text(value)) return false;
        device_id.assign(value);
        have_device = true;
      } else if (key == "external_ids" && !have_ids) {
        if (!list(ids)) return false;
        have_ids = true;
      } else {
        return false;
      }
      space();
    } while (take(','));
    if (!take('}')) return false;
    present = have_ids;
    return rest();
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Only white space may follow the object.
  bool rest() {
    space();
    return p_ == end_;
  }

  bool text(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    const auto* q = static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
    if (q == nullptr) return false;
    bool plain = true;
    for (const char* c = start; c != q; ++c) {
      const auto b = static_cast<unsigned char>(*c);
      plain &= b >= 0x20 && b < 0x7f && b != '\\';
    }
    if (!plain) return false;
    out = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q + 1;
    return true;
  }

  bool list(std::vector<std::string>& ids) {
    if (!take('[')) return false;
    space();
    if (take(']')) return true;
    // Each id is two quotes of what is left; the list is made once, in full.
    ids.reserve(static_cast<size_t>(std::count(p_, end_, '"')) / 2);
    do {
      space();
      std::string_view id;
      if (!text(id)) return false;
      ids.emplace_back(id);
      space();
    } while (take(','));
    return take(']');
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

bool bindSyncCheckBody(std::string_view body, std::string& device_id, std::vector<std::string>& ids,
                       bool& present) {
  device_id.clear();
  ids.clear();
  present = false;
  if (PlainReader(body).read(device_id, ids, present)) return true;
  device_id.clear();
  ids.clear();
  present = false;
  Reader reader(device_id, ids, present);
  return Json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true) &&
         reader.bound();
}

}  // namespace kestrum::api
