#include "plist_check.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace platform::plist_check {
namespace {

std::uint64_t readBigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Any width of 1 to 8 bytes: libplist itself writes 3-byte offsets once a list passes 64 KiB.
bool validWidth(unsigned n) { return n >= 1 && n <= 8; }

// Checks UTF-16BE text and gives its UTF-8 size: no U+0000, surrogates only in pairs (libplist
// drops a lone one silently).
bool checkUtf16(const unsigned char* p, std::uint64_t units, std::uint64_t& utf8Size) {
  utf8Size = 0;
  for (std::uint64_t i = 0; i < units; ++i) {
    unsigned u = (static_cast<unsigned>(p[2 * i]) << 8) | p[2 * i + 1];
    if (u == 0) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units) return false;
      unsigned next = (static_cast<unsigned>(p[2 * i + 2]) << 8) | p[2 * i + 3];
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++i;
      utf8Size += 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      utf8Size += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
  }
  return true;
}

// One object of a binary list, as far as the walk needs it.
struct Object {
  bool container = false;
  bool dictionary = false;
  bool isString = false;
  std::uint64_t references = 0;  // array: n; dictionary: n keys then n values
  std::size_t firstReference = 0;
  std::uint64_t bytes = 0;  // text or data bytes as libplist holds them
};

class BinaryScan {
  // A container whose children are being counted.
  struct Frame {
    std::uint64_t index;
    Object object;
    std::uint64_t next = 0;
    std::uint64_t objects = 1;
    std::uint64_t bytes = 0;
    std::uint32_t height = 0;  // of the tallest child so far
  };

 public:
  BinaryScan(std::string_view data, const Limits& limits)
      : d_(reinterpret_cast<const unsigned char*>(data.data())), size_(data.size()), limits_(limits) {}

  bool run() {
    if (!readTrailer()) return false;
    std::vector<std::uint8_t> state(count_, kNew);
    std::vector<std::uint8_t> isString(count_, 0);
    std::vector<std::uint64_t> objects(count_, 0), bytes(count_, 0);
    std::vector<std::uint32_t> height(count_, 0);

    std::vector<Frame> stack;

    Object root;
    if (!parse(top_, root)) return false;
    if (!root.container) return true;
    state[top_] = kOpen;
    stack.push_back({top_, root});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.object.references) {
        // Every child is counted: this container is done.
        std::uint64_t index = frame.index;
        state[index] = kDone;
        objects[index] = frame.objects;
        bytes[index] = frame.bytes;
        height[index] = frame.height + 1;
        stack.pop_back();
        if (stack.empty()) break;
        if (!addChild(stack.back(), objects[index], bytes[index], height[index])) return false;
        continue;
      }
      std::uint64_t slot = frame.next++;
      std::uint64_t child = readBigEndian(d_ + frame.object.firstReference + slot * refSize_, refSize_);
      if (child >= count_) return false;
      bool isKey = frame.object.dictionary && slot < frame.object.references / 2;
      if (state[child] == kOpen) return false;  // a cycle
      if (state[child] == kNew) {
        Object object;
        if (!parse(child, object)) return false;
        if (object.container) {
          if (isKey) return false;
          if (stack.size() >= limits_.depth) return false;
          state[child] = kOpen;
          stack.push_back({child, object});
          continue;
        }
        state[child] = kDone;
        isString[child] = object.isString;
        objects[child] = 1;
        bytes[child] = object.bytes;
      }
      if (isKey && !isString[child]) return false;
      // A shared container reached again along a longer path may nest too deep there.
      if (stack.size() + height[child] > limits_.depth) return false;
      if (!addChild(frame, objects[child], bytes[child], height[child])) return false;
    }
    return true;
  }

 private:
  static constexpr std::uint8_t kNew = 0, kOpen = 1, kDone = 2;

  bool addChild(Frame& parent, std::uint64_t objects, std::uint64_t bytes, std::uint32_t height) {
    // Each sum stays below its limit plus one child's share (itself below the limit): no overflow.
    parent.objects += objects;
    parent.bytes += bytes;
    if (height > parent.height) parent.height = height;
    return parent.objects <= limits_.objects && parent.bytes <= limits_.bytes;
  }

  std::uint64_t offsetOf(std::uint64_t index) const {
    return readBigEndian(d_ + table_ + index * offsetSize_, offsetSize_);
  }

  bool readTrailer() {
    if (size_ < 8 + 2 + 32 || std::string_view(reinterpret_cast<const char*>(d_), 8) != "bplist00") return false;
    const unsigned char* t = d_ + size_ - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    count_ = readBigEndian(t + 8, 8);
    top_ = readBigEndian(t + 16, 8);
    table_ = readBigEndian(t + 24, 8);
    if (!validWidth(offsetSize_) || !validWidth(refSize_)) return false;
    if (count_ == 0 || count_ > limits_.objects || top_ >= count_) return false;
    std::uint64_t tableEnd = size_ - 32;
    if (table_ < 9 || table_ > tableEnd || count_ > (tableEnd - table_) / offsetSize_) return false;
    return true;
  }

  // A 16-byte integer holds an unsigned 64-bit value; libplist drops any bits above.
  bool fitsIn64Bits(std::size_t pos) const { return readBigEndian(d_ + pos, 8) == 0; }

  // An object lies between the header and the offset table, with all of its bytes.
  bool parse(std::uint64_t index, Object& out) {
    std::uint64_t offset = offsetOf(index);
    if (offset < 8 || offset >= table_) return false;
    std::size_t pos = static_cast<std::size_t>(offset);
    const std::size_t end = static_cast<std::size_t>(table_);
    unsigned marker = d_[pos++];
    unsigned high = marker >> 4, low = marker & 0xF;
    auto fits = [&](std::uint64_t n) { return n <= end - pos; };
    auto length = [&](std::uint64_t& n) {
      if (low != 0xF) {
        n = low;
        return true;
      }
      // A longer length follows as an integer object of 1, 2, 4 or 8 bytes.
      if (pos >= end) return false;
      unsigned intMarker = d_[pos++];
      if ((intMarker >> 4) != 0x1 || (intMarker & 0xF) > 3) return false;
      std::size_t width = std::size_t{1} << (intMarker & 0xF);
      if (!fits(width)) return false;
      n = readBigEndian(d_ + pos, width);
      pos += width;
      return true;
    };
    std::uint64_t n = 0;
    switch (high) {
      case 0x0: return low == 0x8 || low == 0x9;  // false, true
      case 0x1: return low <= 4 && fits(std::uint64_t{1} << low) && (low < 4 || fitsIn64Bits(pos));
      case 0x2: return (low == 2 || low == 3) && fits(std::uint64_t{1} << low);
      case 0x3: return low == 3 && fits(8);
      case 0x8: return low <= 7 && fits(low + 1);  // UID
      case 0x4:
        if (!length(n) || !fits(n)) return false;
        out.bytes = n;
        return true;
      case 0x5: {  // ASCII; UTF-8 passes through libplist unchanged and is accepted as such
        if (!length(n) || !fits(n)) return false;
        std::string_view text(reinterpret_cast<const char*>(d_ + pos), static_cast<std::size_t>(n));
        if (text.find('\0') != std::string_view::npos || !nivola::utf8::isValid(text)) return false;
        out.isString = true;
        out.bytes = n;
        return true;
      }
      case 0x6:
        if (!length(n) || n > (end - pos) / 2) return false;
        out.isString = true;
        return checkUtf16(d_ + pos, n, out.bytes);
      case 0xA:
      case 0xD: {
        if (!length(n)) return false;
        std::uint64_t perEntry = high == 0xD ? 2u * refSize_ : refSize_;
        if (n > (end - pos) / perEntry) return false;
        out.container = true;
        out.dictionary = high == 0xD;
        out.references = high == 0xD ? 2 * n : n;
        out.firstReference = pos;
        return true;
      }
      default: return false;  // null, fill, sets and unknown markers
    }
  }

  const unsigned char* d_;
  std::size_t size_;
  Limits limits_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint64_t count_ = 0, top_ = 0, table_ = 0;
};

// "&#...;" references in text: only to characters a string may hold.
bool referencesAreSafe(std::string_view text) {
  for (std::size_t amp = text.find("&#"); amp != std::string_view::npos; amp = text.find("&#", amp + 2)) {
    std::size_t pos = amp + 2;
    bool hex = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');
    if (hex) ++pos;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; pos < text.size() && text[pos] != ';'; ++pos, ++digits) {
      char c = text[pos];
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (hex && c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
      value = value * (hex ? 16 : 10) + digit;
      if (value > 0x10FFFF) return false;
    }
    if (pos == text.size() || digits == 0) return false;
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// libplist and the JSON value take about 120 bytes for each: at most about 120 MiB.
constexpr std::uint64_t kMostObjects = 1u << 20;

Limits limitsFor(std::size_t size) {
  Limits limits;
  limits.objects = std::min<std::uint64_t>(std::uint64_t{size} + 4096, kMostObjects);
  limits.bytes = std::max<std::uint64_t>(16u << 20, 8 * std::uint64_t{size});
  return limits;
}

bool binaryIsSafe(std::string_view data, const Limits& limits) { return BinaryScan(data, limits).run(); }

bool xmlIsSafe(std::string_view data, const Limits& limits) {
  if (data.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> open;
  std::uint64_t elements = 0;
  std::size_t pos = 0;
  auto skipTo = [&](std::size_t from, std::string_view end) {
    std::size_t found = data.find(end, from);
    if (found == std::string_view::npos) return false;
    pos = found + end.size();
    return true;
  };
  // libplist replaces each "&...;" in place, moving the rest of its text each time: bytes moved
  // are counted up to the next closing tag, which ends any text.
  std::uint64_t escapeWork = 0;
  std::size_t nextClose = 0;
  for (;;) {
    std::size_t lt = data.find('<', pos);
    std::string_view text = data.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos);
    if (!referencesAreSafe(text)) return false;
    for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
      std::size_t at = pos + amp;
      if (nextClose <= at) {
        nextClose = data.find("</", at);
        if (nextClose == std::string_view::npos) nextClose = data.size();
      }
      escapeWork += nextClose - at;
      if (escapeWork > limits.escapeWork) return false;
    }
    if (lt == std::string_view::npos) return true;
    std::string_view rest = data.substr(lt);
    if (rest.starts_with("<!--")) {
      if (!skipTo(lt + 4, "-->")) return false;
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skipTo(lt + 9, "]]>")) return false;
    } else if (rest.starts_with("<?")) {
      if (!skipTo(lt + 2, "?>")) return false;
    } else if (rest.starts_with("<!")) {
      // A document type declaration, without an internal subset (no entities of its own).
      std::size_t gt = data.find('>', lt);
      if (gt == std::string_view::npos) return false;
      if (data.substr(lt + 2, gt - lt - 2).find_first_of("<[") != std::string_view::npos) return false;
      pos = gt + 1;
    } else if (rest.starts_with("</")) {
      std::size_t nameEnd = lt + 2;
      while (nameEnd < data.size() && !isSpace(data[nameEnd]) && data[nameEnd] != '>' && data[nameEnd] != '<')
        ++nameEnd;
      std::size_t gt = nameEnd;
      while (gt < data.size() && isSpace(data[gt])) ++gt;
      if (gt == data.size() || data[gt] != '>') return false;
      if (open.empty() || open.back() != data.substr(lt + 2, nameEnd - lt - 2)) return false;
      open.pop_back();
      pos = gt + 1;
    } else {
      std::size_t nameEnd = lt + 1;
      while (nameEnd < data.size() && !isSpace(data[nameEnd]) && data[nameEnd] != '>' && data[nameEnd] != '/' &&
             data[nameEnd] != '<')
        ++nameEnd;
      if (nameEnd == lt + 1) return false;
      // The tag ends at the first '>', which must not sit inside a quoted attribute value: a
      // parser that ignores quotes then sees the same tag.
      char quote = 0;
      std::size_t gt = nameEnd;
      for (; gt < data.size(); ++gt) {
        char c = data[gt];
        if (c == '<') return false;
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (gt == data.size() || quote) return false;
      if (!referencesAreSafe(data.substr(nameEnd, gt - nameEnd))) return false;
      if (++elements > limits.objects) return false;
      if (data[gt - 1] != '/') {
        open.push_back(data.substr(lt + 1, nameEnd - lt - 1));
        // <plist> and a string or key element sit around the nested containers.
        if (open.size() > limits.depth + 2) return false;
      }
      pos = gt + 1;
    }
  }
}

}  // namespace platform::plist_check
