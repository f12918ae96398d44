#pragma once
// A small JSON writer for the machine-readable output of the package tool.

#include <cstdint>
#include <string>
#include <vector>

namespace pkgtool {

class JsonWriter {
 public:
  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }
  JsonWriter& Key(const std::string& key);
  JsonWriter& String(const std::string& value);
  JsonWriter& Number(uint64_t value);
  JsonWriter& SignedNumber(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // Key and value at once.
  template <typename T>
  JsonWriter& Field(const std::string& key, const T& value);

  const std::string& text() const { return out_; }

 private:
  JsonWriter& Open(char bracket);
  JsonWriter& Close(char bracket);
  void BeforeValue();
  void NewLine();

  std::string out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

template <>
inline JsonWriter& JsonWriter::Field(const std::string& key, const std::string& value) {
  return Key(key).String(value);
}
template <>
inline JsonWriter& JsonWriter::Field(const std::string& key, const uint64_t& value) {
  return Key(key).Number(value);
}
template <>
inline JsonWriter& JsonWriter::Field(const std::string& key, const bool& value) {
  return Key(key).Bool(value);
}

// The text as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& text);

}  // namespace pkgtool
