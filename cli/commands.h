#pragma once

#include <string>
#include <vector>

#include "cli/cmd_common.h"

// The commands main dispatches to, each given what main hands every command
// and the arguments after the command word. Each returns how the process
// ends: status 0 on success, 2 after a usage error written with the
// command's usage, or the failure main reports with status 1. None ends the
// process itself.

// `pelmark send`: publishes one notification and prints where it went (or,
// with --json, the stored message). A delivered message whose confirmation
// cannot be written fails with "sent to <where>, but writing standard
// output failed: <cause>", so that it never reads as a failed send.
platform::Result<Exit> cmdSend(const Invocation& invocation,
                               const std::vector<std::string>& args);

// `pelmark read`: prints what a topic received lately, one line per
// message, or "no messages on <topic> since <since>"; with --follow, each
// new message as it arrives, until --count, --timeout (status 124 with the
// count not reached), a stop signal or the reader of standard output going
// (ending by that signal).
platform::Result<Exit> cmdRead(const Invocation& invocation,
                               const std::vector<std::string>& args);

// `pelmark ask`: publishes a question with a button per choice and prints
// the first reply that is one of them; status 124 at the timeout.
platform::Result<Exit> cmdAsk(const Invocation& invocation,
                              const std::vector<std::string>& args);

// `pelmark hook claude|codex`: an agent's command hook, reading one event
// from standard input. A permission request is asked on the phone and the
// tap written on standard output as the agent's decision (without a tap,
// the agent's own prompt decides, or with --on-timeout deny the action is
// denied; never an allow); a notification event is published. Status 1,
// with one line, for an event that cannot be read.
platform::Result<Exit> cmdHook(const Invocation& invocation,
                               const std::vector<std::string>& args);

// `pelmark run [options] [--] COMMAND [ARG...]`: runs the command with this
// process's standard streams, sends a notification of how it ended, and
// ends as the command did: with its exit status, by the signal that ended
// it, or with 127 (not found) or 126 (cannot be executed) when it could not
// start. Option errors give status 2, and a configuration that cannot be
// read a failure, before the command starts.
platform::Result<Exit> cmdRun(const Invocation& invocation,
                              const std::vector<std::string>& args);

// `pelmark clear SEQUENCE_ID` and `pelmark delete SEQUENCE_ID`: dismiss or
// delete the notification of the sequence and print which.
platform::Result<Exit> cmdClear(const Invocation& invocation,
                                const std::vector<std::string>& args);
platform::Result<Exit> cmdDelete(const Invocation& invocation,
                                 const std::vector<std::string>& args);

// `pelmark mcp`: serves the tools of notifications to an agent over the
// Model Context Protocol on standard input and output, until standard input
// ends (status 0) or a stop signal (ending by it).
platform::Result<Exit> cmdMcp(const Invocation& invocation,
                              const std::vector<std::string>& args);

// `pelmark topics`: lists the configuration's topics, the default marked;
// arguments are ignored.
platform::Result<Exit> cmdTopics(const Invocation& invocation,
                                 const std::vector<std::string>& args);
