/*
 * Finds the row for a page's call and sees that the outcome, an exception included, reaches the
 * page's responder. Sync rows run and answer before dispatch_command returns; async rows are
 * spawned as a task that owns the call and answers when it ends. The task keeps a pointer to its
 * row, so the table must outlive it.
 */
#include "app/dispatcher.hpp"

#include <spdlog/spdlog.h>

namespace kestro::app {
namespace {

void answer(const shell::Responder& responder, const CommandResult& result) {
  if (result) responder.resolve(*result);
  else responder.reject(result.error());
}

// Runs one command; an exception inside it becomes its error answer.
template <class Fn>
CommandResult guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown error"));
  }
}

asio::awaitable<void> run_async(const CommandRow* row, shell::App& app, shell::InvokeCall call) {
  const shell::Responder responder = call.responder;
  CommandCall command{app, shell::CommandArgs(std::move(call.command), std::move(call.args))};
  // Only a placeholder; each path below overwrites it.
  CommandResult result = std::unexpected(std::string());
  try {
    result = co_await row->async(command);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("unknown error"));
  }
  // Outside the try, so a throw while answering cannot lead to a second answer.
  answer(responder, result);
}

}  // namespace

bool dispatch_command(shell::App& app, shell::InvokeCall& call, std::span<const CommandRow> table) {
  const CommandRow* row = nullptr;
  for (const auto& r : table)
    if (r.name == call.command) {
      row = &r;
      break;
    }
  // Nothing has been moved out of the call yet, so the caller can still answer it.
  if (!row) return false;

  if (row->sync) {
    CommandCall command{app, shell::CommandArgs(call.command, std::move(call.args))};
    answer(call.responder, guarded([&] { return row->sync(command); }));
    return true;
  }
  app.runtime().spawn(run_async(row, app, std::move(call)));
  return true;
}

bool dispatch_command(shell::App& app, shell::InvokeCall& call) { return dispatch_command(app, call, command_table()); }

}  // namespace kestro::app
