#include "api/sync_body.h"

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

}  // namespace

bool bindSyncCheckBody(std::string_view body, std::string& device_id, std::vector<std::string>& ids,
                       bool& present) {
  device_id.clear();
  ids.clear();
  present = false;
  Reader reader(device_id, ids, present);
  return Json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true) &&
         reader.bound();
}

}  // namespace kestrum::api
