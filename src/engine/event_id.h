// A record's event id as the catalog holds it: an id in the canonical UUID
// form (the ids the store makes) as its 16 bytes, any other id text on the
// heap. It reads back exactly as written.
#pragma once

#include <string>
#include <string_view>

namespace velk {

class EventId {
 public:
  EventId() = default;
  EventId(std::string_view text);
  EventId(const std::string& text) : EventId(std::string_view(text)) {}
  EventId(const char* text) : EventId(std::string_view(text)) {}
  EventId(const EventId& other);
  EventId(EventId&& other) noexcept;
  EventId& operator=(const EventId& other);
  EventId& operator=(EventId&& other) noexcept;
  ~EventId();

  std::string str() const;
  // The id's text, in `buffer` when it is a UUID.
  std::string_view view(char (&buffer)[36]) const;
  operator std::string() const { return str(); }
  bool empty() const { return !uuid_ && !text_; }
  // The UUID's 16 bytes, or null for an id of other text.
  const unsigned char* uuid_bytes() const { return uuid_ ? bytes_ : nullptr; }
  static EventId from_uuid_bytes(const unsigned char* bytes);
  bool operator==(std::string_view text) const;
  bool operator==(const std::string& text) const { return *this == std::string_view(text); }
  bool operator==(const char* text) const { return *this == std::string_view(text); }
  bool operator==(const EventId& other) const { return *this == std::string_view(other.str()); }

 private:
  static constexpr size_t kUuidChars = 36;
  // Writes the UUID's text into `out` (kUuidChars).
  void format(char* out) const;
  void release();

  bool uuid_ = false;
  union {
    unsigned char bytes_[16];
    std::string* text_ = nullptr;  // null: the empty id
  };
};

// Messages name ids.
inline std::string operator+(const std::string& a, const EventId& b) { return a + b.str(); }
inline std::string operator+(const char* a, const EventId& b) { return a + b.str(); }
inline std::string operator+(const EventId& a, const char* b) { return a.str() + b; }

}  // namespace velk
