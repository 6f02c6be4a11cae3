// Enumeration operations for a std::variant whose alternatives are the variants of a JSON
// enumeration, in declaration order (an empty struct for a unit variant).
//
//   using Block = std::variant<Cover, Heading, PageBreak>;
//   constexpr json::VariantDesc kBlockVariants[] = {
//       json::data_variant("cover", "Cover", kCover), …, json::unit_variant("pageBreak")};
//   constexpr auto kBlock = json::enumeration<Block>("HandoutBlockWire", kBlockVariants,
//       json::variant_ops<Block>, {.style = json::EnumStyle::internal, .tag = "kind"});
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include "base/json/codec.hpp"

namespace kovrin::json {
namespace internal {

template <class V>
struct VariantOps;

template <class... A>
struct VariantOps<std::variant<A...>> {
  using V = std::variant<A...>;

  static int index(const void* p) { return static_cast<int>(static_cast<const V*>(p)->index()); }

  template <std::size_t I>
  static void* emplace(void* p) {
    return &static_cast<V*>(p)->template emplace<I>();
  }

  template <std::size_t... I>
  static void* select(void* p, int i, std::index_sequence<I...>) {
    static constexpr void* (*table[])(void*) = {&emplace<I>...};
    return table[i](p);
  }
  static void* select(void* p, int i) { return select(p, i, std::index_sequence_for<A...>{}); }

  static const void* content(const void* p) {
    return std::visit([](const auto& alt) -> const void* { return &alt; },
                      *static_cast<const V*>(p));
  }
};

}  // namespace internal

template <class V>
inline constexpr EnumOps variant_ops{&internal::VariantOps<V>::index,
                                     &internal::VariantOps<V>::select,
                                     &internal::VariantOps<V>::content};

}  // namespace kovrin::json
