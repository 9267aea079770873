// A minimal JSON writer for the tool's machine-readable output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends to one string as the calls come. Two flags are enough at any depth, because a closed
// object or array counts as an element of the one around it. Pairing the open and close calls, and
// a key before each member, is up to the caller.
class JsonWriter {
 public:
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name) {
    separate();
    quote(name);
    out_ += ": ";
    afterKey_ = true;
  }
  void value(int64_t number) {
    separate();
    out_ += std::to_string(number);
  }
  void value(std::string_view text) {
    separate();
    quote(text);
  }
  // A bool passed here becomes a number, 1 or 0; key() followed by boolean() gives true or false.
  template <typename T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }
  void null() {
    separate();
    out_ += "null";
  }
  void boolean(bool yes) {
    separate();
    out_ += yes ? "true" : "false";
  }
  const std::string& text() const { return out_; }

 private:
  void open(char c) {
    separate();
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  void separate() {
    // A value right after its key takes no comma.
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_ && !out_.empty()) out_ += ", ";
    first_ = false;
  }
  void quote(std::string_view text) {
    out_ += '"';
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += char(c);
      } else if (c < 0x20) {
        static const char hex[] = "0123456789abcdef";
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 15];
      } else {
        out_ += char(c);
      }
    }
    out_ += '"';
  }
  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};
