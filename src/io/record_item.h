// One scalar or array that a record operation copies to or from a body.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

namespace varnel {

struct RecordItem {
  void* address;
  std::size_t length;
};

using RecordItems = std::span<const RecordItem>;

template <typename T>
RecordItem item(T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {const_cast<std::remove_const_t<T>*>(&value), sizeof(T)};
}

std::size_t totalLength(RecordItems items);

}  // namespace varnel
