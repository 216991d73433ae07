/*
 * Keeps an event id in one of two forms: 16 bytes when its text is a canonical lower-case UUID, or
 * a heap-owned copy of any other text, so every id reads back exactly as given. The constructors
 * pick the form through parse_uuid. uuid_ says which member of the union is live, and release
 * frees the string only when it is not set. str, view and the comparisons rebuild UUID text
 * through format, which walks the same dash positions as the parse, and a move hands the pointer
 * over and leaves the source as the empty id.
 */
#include "engine/event_id.h"

#include <cstring>

namespace velk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Dash positions of the 8-4-4-4-12 layout; both parse and format use this so they agree on every
// position.
bool dash_at(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: the id must read back as written
}

// The 16 bytes of a canonical lower-case UUID text; false for any other text.
bool parse_uuid(std::string_view text, unsigned char* bytes) {
  if (text.size() != 36) return false;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (dash_at(i)) {
      if (text[i] != '-') return false;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return false;
    // n counts hex digits, and an even digit fills the high nibble: for "a3", 'a' gives 0xa0 and
    // '3' is then or-ed in to make 0xa3. 32 digits fill all 16 bytes.
    if (n % 2 == 0)
      bytes[n / 2] = static_cast<unsigned char>(v << 4);
    else
      bytes[n / 2] |= static_cast<unsigned char>(v);
    ++n;
  }
  return true;
}

}  // namespace

EventId::EventId(std::string_view text) {
  unsigned char bytes[16];
  // Parsing into a local first keeps bytes_, which shares storage with text_, untouched when the
  // text is not a UUID.
  if (parse_uuid(text, bytes)) {
    uuid_ = true;
    std::memcpy(bytes_, bytes, sizeof bytes);
  } else if (!text.empty()) {
    // Empty text stays the default id with a null text_.
    text_ = new std::string(text);
  }
}

EventId EventId::from_uuid_bytes(const unsigned char* bytes) {
  EventId id;
  id.uuid_ = true;
  std::memcpy(id.bytes_, bytes, sizeof id.bytes_);
  return id;
}

EventId::EventId(const EventId& other) : uuid_(other.uuid_) {
  if (uuid_)
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  else if (other.text_)
    text_ = new std::string(*other.text_);
}

EventId::EventId(EventId&& other) noexcept : uuid_(other.uuid_) {
  // The 16 bytes cover text_ as well, since both share the union, so this also takes the pointer;
  // nulling it in the source stops that source from deleting it.
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  other.uuid_ = false;
  other.text_ = nullptr;
}

EventId& EventId::operator=(const EventId& other) {
  // Copies into a temporary that owns a fresh string, then move-assigns it, which releases this
  // id's old string.
  if (this != &other) *this = EventId(other);
  return *this;
}

EventId& EventId::operator=(EventId&& other) noexcept {
  if (this != &other) {
    release();
    uuid_ = other.uuid_;
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.uuid_ = false;
    other.text_ = nullptr;
  }
  return *this;
}

EventId::~EventId() { release(); }

void EventId::release() {
  // When uuid_ is set, the union holds bytes, not a pointer, so nothing is deleted.
  if (!uuid_) delete text_;
  uuid_ = false;
  text_ = nullptr;
}

void EventId::format(char* out) const {
  size_t n = 0;
  for (size_t i = 0; i < kUuidChars; ++i) {
    if (dash_at(i)) {
      out[i] = '-';
      continue;
    }
    unsigned char b = bytes_[n / 2];
    out[i] = kHex[n % 2 == 0 ? b >> 4 : b & 15];
    ++n;
  }
}

std::string EventId::str() const {
  if (!uuid_) return text_ ? *text_ : std::string();
  std::string out(kUuidChars, '\0');
  format(out.data());
  return out;
}

std::string_view EventId::view(char (&buffer)[kUuidChars]) const {
  // For a text id the view aliases the owned string; for a UUID it points into buffer, which must
  // outlive it.
  if (!uuid_) return text_ ? std::string_view(*text_) : std::string_view();
  format(buffer);
  return std::string_view(buffer, kUuidChars);
}

bool EventId::operator==(std::string_view text) const {
  char buffer[kUuidChars];
  return view(buffer) == text;
}

}  // namespace velk
