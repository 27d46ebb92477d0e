// Propagating std::expected errors in one line.
//
//   KESTRO_TRY(config, read_config(path));      // in a function returning expected
//   KESTRO_CO_TRY(body, co_await fetch(url));   // in a coroutine
#pragma once

#include <expected>

#define KESTRO_CONCAT_INNER(a, b) a##b
#define KESTRO_CONCAT(a, b) KESTRO_CONCAT_INNER(a, b)

#define KESTRO_TRY_IMPL(tmp, var, expr, ret)  \
  auto tmp = (expr);                          \
  if (!tmp) ret std::unexpected(std::move(tmp).error()); \
  auto var = std::move(*tmp)

#define KESTRO_TRY(var, expr) KESTRO_TRY_IMPL(KESTRO_CONCAT(kestro_try_, __LINE__), var, expr, return)
#define KESTRO_CO_TRY(var, expr) KESTRO_TRY_IMPL(KESTRO_CONCAT(kestro_try_, __LINE__), var, expr, co_return)

// For expected<void, E>: propagate the error, keep nothing.
#define KESTRO_TRY_VOID(expr)                                   \
  do {                                                          \
    auto kestro_try_v = (expr);                                 \
    if (!kestro_try_v) return std::unexpected(std::move(kestro_try_v).error()); \
  } while (0)
#define KESTRO_CO_TRY_VOID(expr)                                \
  do {                                                          \
    auto kestro_try_v = (expr);                                 \
    if (!kestro_try_v) co_return std::unexpected(std::move(kestro_try_v).error()); \
  } while (0)
