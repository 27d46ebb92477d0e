/*
 * Turns what a handler returns, or the exception it throws, into an answer on the call's
 * responder, on one of three threads: the caller's, the main one or the blocking pool. Each way
 * runs the handler through guarded and hands the outcome to answer, so a handler only has to
 * return a value or an error text. The deferred ways copy the responder into the posted task,
 * since the FacilityCall is only borrowed by reference.
 */
#include "shell/facilities/facility_kit.hpp"

#include "util/runtime.hpp"

namespace kestro::shell::facilities {

std::string facility_key(std::string_view facility, std::string_view command) {
  std::string key = "plugin:";
  key.append(facility).append("|").append(command);
  return key;
}

void answer(const Responder& responder, const Result& result) {
  if (result) responder.resolve(*result);
  else responder.reject(result.error());
}

namespace {

// A handler's exception is its error answer, like any other failure.
Result guarded(const std::function<Result()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown error"));
  }
}

}  // namespace

void add_sync(App& app, std::string_view facility, std::string_view command,
              std::function<Result(FacilityCall&)> fn) {
  app.facilities().add(facility_key(facility, command), [fn = std::move(fn)](FacilityCall& call) {
    answer(call.responder, guarded([&] { return fn(call); }));
  });
}

void answer_on_main(FacilityCall& call, std::function<Result()> fn) {
  if (call.app.on_main_thread()) {
    answer(call.responder, guarded(fn));
    return;
  }
  call.app.post_main([responder = call.responder, fn = std::move(fn)] { answer(responder, guarded(fn)); });
}

void answer_blocking(FacilityCall& call, std::function<Result()> fn) {
  boost::asio::post(call.app.runtime().blocking_pool(),
                    [responder = call.responder, fn = std::move(fn)] { answer(responder, guarded(fn)); });
}

std::expected<std::uint32_t, std::string> resource_id(const CommandArgs& args, std::string_view key) {
  auto value = args.any(key);
  if (!value) return std::unexpected(value.error());
  // An unsigned number also passes is_number_integer, so it is tried as uint64 first: 4294967295
  // is accepted here. 4294967296 fails both range tests and reaches the error, and 2^63 reads as
  // negative in the second test and is refused too.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(value->get<std::int64_t>());
  return std::unexpected(args.invalid(key, util::invalid_type_text(*value, "u32")));
}

std::string invalid_resource_id(std::uint32_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

Json bytes_to_json(std::string_view bytes) {
  Json out = Json::array();
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(bytes.size());
  // The unsigned char keeps byte 0xFF at 255; a signed char would hold -1 and come out as
  // 4294967295.
  for (unsigned char c : bytes) array.emplace_back(static_cast<unsigned>(c));
  return out;
}

}  // namespace kestro::shell::facilities
