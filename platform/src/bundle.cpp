#include "platform/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <plist/plist.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "bundle_detail.h"
#include "plist_check.h"

namespace platform::detail {

MainBundleOverride& mainBundleOverride() {
  static MainBundleOverride* o = new MainBundleOverride;
  return *o;
}

}  // namespace platform::detail

namespace platform::bundle {
namespace {

// Seconds between 1970-01-01 and the property-list epoch 2001-01-01.
constexpr double kPlistEpoch = 978307200.0;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist's own binary form of one value, from its marker on: it holds what the getters of
// libplist 2.2 lose (a date's whole double, whether a large integer is unsigned).
std::string binaryForm(plist_t node) {
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &out, &length);
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  // "bplist00", then this value, the first and only object.
  if (!out || length < 9) throw std::invalid_argument("property list value has no binary form");
  return std::string(out + 8, length - 8);
}

nivola::json::Value toJson(plist_t node, int depth) {
  if (depth > 512) throw std::invalid_argument("property list nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // libplist keeps the raw 64 bits: from 2^63 up they are a negative number, unless the
      // integer is an unsigned one (written in 16 bytes, marker 0x14).
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
          static_cast<unsigned char>(binaryForm(node)[0]) != 0x14)
        return static_cast<int64_t>(v);
      return v;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    case PLIST_STRING: {
      // By length: the text is checked, never cut at a NUL.
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      std::string_view text(s ? s : "", s ? static_cast<std::size_t>(length) : 0);
      if (!nivola::utf8::isValid(text)) throw std::invalid_argument("property list string is not UTF-8");
      return std::string(text);
    }
    case PLIST_DATE: {
      // plist_get_date_val cuts the seconds to 32 bits and loses the sign of a fraction; the
      // binary form holds the double (marker 0x33, eight big-endian bytes).
      const std::string form = binaryForm(node);
      if (form.size() < 9 || static_cast<unsigned char>(form[0]) != 0x33)
        throw std::invalid_argument("property list date unreadable");
      std::uint64_t bits = 0;
      for (int i = 1; i < 9; ++i) bits = bits << 8 | static_cast<unsigned char>(form[i]);
      const double seconds = std::bit_cast<double>(bits);
      if (!std::isfinite(seconds)) throw std::invalid_argument("property list date is not a number");
      return kPlistEpoch + seconds;
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* d = plist_get_data_ptr(node, &length);
      return nivola::codec::toBase64(std::string_view(d ? d : "", d ? static_cast<std::size_t>(length) : 0));
    }
    case PLIST_ARRAY: {
      nivola::json::Value array = nivola::json::Value::array();
      // An iterator: plist_array_get_item walks the list from its start on a parsed array.
      plist_array_iter raw = nullptr;
      plist_array_new_iter(node, &raw);
      std::unique_ptr<void, decltype(&std::free)> it(raw, &std::free);
      for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, it.get(), &item);
        if (!item) break;
        array.push_back(toJson(item, depth + 1));
      }
      return array;
    }
    case PLIST_DICT: {
      nivola::json::Value object = nivola::json::Value::object();
      plist_dict_iter raw = nullptr;
      plist_dict_new_iter(node, &raw);
      std::unique_ptr<void, decltype(&std::free)> it(raw, &std::free);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it.get(), &key, &value);
        if (!key) break;
        // libplist gives keys only as C strings; the check before parsing refused keys holding NUL.
        std::string k = key;
        std::free(key);
        if (!nivola::utf8::isValid(k)) throw std::invalid_argument("property list key is not UTF-8");
        if (value) object[k] = toJson(value, depth + 1);
      }
      return object;
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return v;
    }
    default: return nullptr;
  }
}

// libplist takes strings and keys as C strings: one holding NUL would be cut short.
const char* plistText(const std::string& text) {
  if (text.find('\0') != std::string::npos || !nivola::utf8::isValid(text))
    throw std::invalid_argument("string has no property-list form");
  return text.c_str();
}

plist_t fromJson(const nivola::json::Value& value) {
  switch (value.type()) {
    case nivola::json::Value::value_t::boolean: return plist_new_bool(value.get<bool>() ? 1 : 0);
    case nivola::json::Value::value_t::number_unsigned: {
      const auto v = value.get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return plist_new_uint(v);
      // plist_new_uint makes a signed 64-bit integer (2^64 - 1 would read as -1); libplist's XML
      // reader makes the unsigned one.
      const std::string text = "<plist><integer>" + std::to_string(v) + "</integer></plist>";
      plist_t node = nullptr;
      plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &node);
      if (!node) throw std::invalid_argument("integer has no property-list form");
      return node;
    }
    case nivola::json::Value::value_t::number_integer:
      return plist_new_uint(static_cast<uint64_t>(value.get<int64_t>()));
    case nivola::json::Value::value_t::number_float: return plist_new_real(value.get<double>());
    case nivola::json::Value::value_t::string: return plist_new_string(plistText(value.get_ref<const std::string&>()));
    case nivola::json::Value::value_t::array: {
      plist_t array = plist_new_array();
      for (const auto& item : value) {
        try {
          plist_array_append_item(array, fromJson(item));
        } catch (...) {
          plist_free(array);
          throw;
        }
      }
      return array;
    }
    case nivola::json::Value::value_t::object: {
      plist_t dict = plist_new_dict();
      for (auto it = value.begin(); it != value.end(); ++it) {
        try {
          const char* key = plistText(it.key());
          plist_dict_set_item(dict, key, fromJson(it.value()));
        } catch (...) {
          plist_free(dict);
          throw;
        }
      }
      return dict;
    }
    default: throw std::invalid_argument("value has no property-list form");
  }
}

}  // namespace

std::optional<nivola::json::Value> parsePropertyList(std::string_view data) {
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const auto size = static_cast<uint32_t>(data.size());
  const auto limits = plist_check::limitsFor(data.size());
  plist_t raw = nullptr;
  // libplist builds whatever the bytes describe, so only a list that passed the check reaches it.
  if (plist_is_binary(data.data(), size)) {
    if (!plist_check::binaryIsSafe(data, limits)) return std::nullopt;
    plist_from_bin(data.data(), size, &raw);
  } else {
    if (!plist_check::xmlIsSafe(data, limits)) return std::nullopt;
    plist_from_xml(data.data(), size, &raw);
  }
  if (!raw) return std::nullopt;
  PlistPtr root(raw);
  try {
    return toJson(raw, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<nivola::json::Value> readPropertyList(const std::string& path, std::size_t cap) {
  auto r = files::readBounded(path, {cap, false, files::OwnerCheck::any});
  if (!r) return std::nullopt;
  return parsePropertyList(r.data);
}

std::string serializePropertyList(const nivola::json::Value& value, PlistFormat format) {
  PlistPtr root(fromJson(value));
  char* out = nullptr;
  uint32_t length = 0;
  if (format == PlistFormat::xml)
    plist_to_xml(root.get(), &out, &length);
  else
    plist_to_bin(root.get(), &out, &length);
  if (!out) throw std::invalid_argument("property list could not be written");
  std::string text(out, length);
  std::free(out);
  return text;
}

void writePropertyList(const std::string& path, const nivola::json::Value& value, PlistFormat format,
                       const files::WriteOptions& options) {
  files::writeFileAtomic(path, serializePropertyList(value, format), options);
}

std::optional<Bundle> Bundle::atPath(const std::string& path) {
  std::string full = files::absolutePath(path);
  if (full.empty()) return std::nullopt;
  if (files::itemType(full, true) != files::ItemType::directory) return std::nullopt;
  Bundle bundle;
  bundle.path_ = full;
  if (auto info = readPropertyList(bundle.infoPlistPath()); info && info->is_object()) bundle.info_ = *info;
  return bundle;
}

std::optional<Bundle> Bundle::withInfo(const std::string& path, nivola::json::Value info) {
  std::string full = files::absolutePath(path);
  if (full.empty() || files::itemType(full, true) != files::ItemType::directory) return std::nullopt;
  Bundle bundle;
  bundle.path_ = full;
  if (info.is_object()) bundle.info_ = std::move(info);
  return bundle;
}

std::optional<Bundle> Bundle::main() {
  {
    auto& o = detail::mainBundleOverride();
    std::lock_guard lock(o.mutex);
    if (o.path) return atPath(*o.path);
  }
  auto exe = files::readLink("/proc/self/exe");
  if (!exe) return std::nullopt;
  auto bundlePath = bundlePathForExecutable(*exe);
  auto bundle = atPath(bundlePath ? *bundlePath : files::parentPath(*exe));
  if (bundle) bundle->mainExecutable_ = *exe;
  return bundle;
}

std::string Bundle::contentsPath() const {
  std::string contents = files::joinPath(path_, "Contents");
  return files::itemType(contents, true) == files::ItemType::directory ? contents : path_;
}

std::string Bundle::infoPlistPath() const { return files::joinPath(contentsPath(), "Info.plist"); }

std::optional<std::string> Bundle::string(const std::string& key) const {
  const std::string* text = nivola::json::stringMember(info_, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> Bundle::executablePath() const {
  auto entry = info_.find("CFBundleExecutable");
  if (entry == info_.end()) return mainExecutable_;
  if (!entry->is_string()) return std::nullopt;
  // A file name inside MacOS: "." and ".." would name a folder, a "/" a path elsewhere.
  const auto& name = entry->get_ref<const std::string&>();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  std::string contents = contentsPath();
  return files::joinPath(contents == path_ ? path_ : files::joinPath(contents, "MacOS"), name);
}

std::string Bundle::resourcesPath() const { return files::joinPath(contentsPath(), "Resources"); }
std::string Bundle::sharedSupportPath() const { return files::joinPath(contentsPath(), "SharedSupport"); }
std::string Bundle::builtInPlugInsPath() const { return files::joinPath(contentsPath(), "PlugIns"); }

std::optional<std::string> bundlePathForExecutable(const std::string& executable) {
  std::string macos = files::parentPath(executable);
  std::string contents = files::parentPath(macos);
  if (files::lastPathComponent(macos) != "MacOS" || files::lastPathComponent(contents) != "Contents")
    return std::nullopt;
  std::string bundle = files::parentPath(contents);
  if (bundle == contents || bundle == "/") return std::nullopt;
  return bundle;
}

}  // namespace platform::bundle
