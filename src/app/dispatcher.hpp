// The command dispatcher: matches a page's call against the command table by
// exact name, reads its arguments, runs it on the main thread (sync) or as a
// task of the run time (async) and answers the page exactly once.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/command_args.hpp"
#include "shell/ipc.hpp"
#include "util/asio.hpp"

namespace kestro::app {

using CommandResult = std::expected<shell::Reply, std::string>;

// What a command receives: the application handle (which also supplies the
// managed states) and the page's arguments.
struct CommandCall {
  shell::App& app;
  shell::CommandArgs args;
};

using SyncCommand = std::function<CommandResult(CommandCall&)>;
using AsyncCommand = std::function<asio::awaitable<CommandResult>(CommandCall&)>;

struct CommandRow {
  std::string_view name;
  SyncCommand sync;    // set for the commands that run on the main thread
  AsyncCommand async;  // set for every other command
};

// The one table of all application commands.
std::span<const CommandRow> command_table();

// Returns false for a name the table lacks (the shell answers "not found");
// for a known name it takes over the responder.
bool dispatch_command(shell::App& app, shell::InvokeCall& call);
bool dispatch_command(shell::App& app, shell::InvokeCall& call, std::span<const CommandRow> table);

}  // namespace kestro::app
