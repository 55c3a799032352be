// The parts of a requested name: `\`, the original platform's separator, and
// `/`, the system's, both separate them.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace brantlow::platform {

constexpr bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The components of a path in order, without the empty ones that leading,
// trailing or doubled separators make:
//   for (std::string_view part : PathComponents(name)) ...
class PathComponents {
 public:
  explicit constexpr PathComponents(std::string_view path) : path_(path) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    constexpr iterator() = default;
    constexpr iterator(std::string_view path, size_t at) : path_(path) { find(at); }
    constexpr std::string_view operator*() const { return path_.substr(start_, end_ - start_); }
    constexpr iterator& operator++() {
      find(end_);
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    constexpr bool operator==(const iterator& other) const { return start_ == other.start_; }

   private:
    constexpr void find(size_t at) {
      while (at < path_.size() && isSeparator(path_[at])) ++at;
      start_ = end_ = at;
      while (end_ < path_.size() && !isSeparator(path_[end_])) ++end_;
    }

    std::string_view path_;
    size_t start_ = 0;
    size_t end_ = 0;
  };

  constexpr iterator begin() const { return {path_, 0}; }
  constexpr iterator end() const { return {path_, path_.size()}; }

 private:
  std::string_view path_;
};

constexpr bool endsWithSeparator(std::string_view path) { return !path.empty() && isSeparator(path.back()); }

}  // namespace brantlow::platform
