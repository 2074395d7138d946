// Length-limited strings with the byte semantics of the original runtime:
// at most N characters (N <= 255), and anything longer is cut to N.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform {

template <std::size_t N>
class ShortString {
  static_assert(N >= 1 && N <= 255, "a short string holds 1 to 255 characters");

 public:
  static constexpr std::size_t kMax = N;

  ShortString() = default;
  ShortString(std::string_view s) { Assign(s); }  // NOLINT: implicit like a string literal
  ShortString(const char* s) : ShortString(std::string_view(s)) {}         // NOLINT
  ShortString(const std::string& s) : ShortString(std::string_view(s)) {}  // NOLINT

  template <std::size_t M>
  ShortString(const ShortString<M>& other) {  // NOLINT
    Assign(other.view());
  }

  void Assign(std::string_view s) {
    len_ = static_cast<std::uint8_t>(s.size() < N ? s.size() : N);
    std::memcpy(data_, s.data(), len_);
  }

  // Appends what fits; the rest is cut.
  ShortString& operator+=(std::string_view s) {
    std::size_t room = N - len_;
    std::size_t n = s.size() < room ? s.size() : room;
    std::memcpy(data_ + len_, s.data(), n);
    len_ = static_cast<std::uint8_t>(len_ + n);
    return *this;
  }
  ShortString& operator+=(char c) { return *this += std::string_view(&c, 1); }

  void PopBack() {
    if (len_ > 0) --len_;
  }
  void Clear() { len_ = 0; }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == N; }
  char operator[](std::size_t i) const { return data_[i]; }
  std::string_view view() const { return {data_, len_}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT

  friend bool operator==(const ShortString& a, std::string_view b) { return a.view() == b; }

 private:
  std::uint8_t len_ = 0;
  char data_[N] = {};
};

using String255 = ShortString<255>;

}  // namespace platform
