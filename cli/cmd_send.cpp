// pelmark send: publishes one notification and confirms where it went.

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cmd_common.h"
#include "cli/commands.h"
#include "notify/client.h"
#include "notify/config.h"
#include "notify/line.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/flags.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "platform/text.h"

platform::Result<Exit> cmdSend(const Invocation& invocation,
                               const std::vector<std::string>& args) {
  std::string topic, title, msg, priority, tags, msgFile;
  bool json = false;
  notify::SendOptions options;
  platform::FlagSet flags("send");
  addNotificationFlags(flags, {.topic = &topic,
                               .title = &title,
                               .priority = &priority,
                               .tags = &tags,
                               .click = &options.Click,
                               .icon = &options.Icon});
  flags.String(&msg, "msg", "", "message text (required)");
  flags.String(&msgFile, "msg-file", "",
               "read the message text from this file, - for standard input "
               "(trailing line ends removed; at most 1 MiB)");
  flags.String(&options.Actions, "actions", "",
               "action buttons, e.g. \"view, Open, https://...; http, Approve, "
               "https://..., method=POST\"");
  flags.String(&options.Attach, "attach", "",
               "URL of a file to attach (http or https)");
  flags.String(&options.File, "file", "",
               "upload a local file as the attachment (--msg optional)");
  flags.String(&options.Filename, "filename", "",
               "file name shown for --attach or --file");
  flags.String(&options.Delay, "delay", "",
               "deliver later: 30m, 9am, \"tomorrow, 10am\" or a Unix time");
  flags.Bool(&options.Markdown, "markdown", false,
             "format the message as Markdown");
  flags.String(&options.Email, "email", "",
               "also send the notification to this e-mail address");
  flags.Bool(&json, "json", false,
             "print the server's answer, the stored message with its id, as "
             "one JSON line");
  flags.String(&options.SequenceID, "sequence-id", "",
               "update the notification of this sequence (ntfy 2.16+): up to "
               "64 letters, digits, - and _, or a message id");
  flags.Bool(&options.NoCache, "no-cache", false,
             "do not keep the message on the server for later reads");
  flags.Bool(&options.NoFirebase, "no-firebase", false,
             "do not forward the message to Firebase (Android push)");
  if (std::optional<Exit> stop = parseFlags(flags, args)) return *stop;
  warnLeftover(flags, {.bare = "msg", .spaced = {"msg", "title"}});
  if (std::optional<Exit> refused =
          refuseEmpty(flags, {{"msg-file", &msgFile},
                              {"click", &options.Click},
                              {"actions", &options.Actions},
                              {"attach", &options.Attach},
                              {"file", &options.File},
                              {"filename", &options.Filename},
                              {"icon", &options.Icon},
                              {"delay", &options.Delay},
                              {"email", &options.Email}})) {
    return *refused;
  }
  // An empty id would publish a new notification instead of updating one.
  if (std::optional<Exit> refused =
          refuseEmpty(flags, {{"sequence-id", &options.SequenceID}},
                      "give the sequence to update")) {
    return *refused;
  }
  if (flags.Given("msg") && flags.Given("msg-file")) {
    return usageError(flags, "--msg and --msg-file cannot be used together");
  }
  if (!options.File.empty() && !options.Attach.empty()) {
    return usageError(flags, "--file and --attach cannot be used together");
  }
  if (!options.Filename.empty() && options.File.empty() &&
      options.Attach.empty()) {
    return usageError(flags, "--filename needs --attach or --file");
  }
  // Read before the configuration, so that a file that cannot be read
  // fails first.
  if (flags.Given("msg-file")) {
    platform::Result<std::string> text = readMessageFile(msgFile);
    if (!text) return std::unexpected(text.error());
    msg = std::move(*text);
  }

  platform::Result<Opening> opened = openServer(invocation, std::move(topic));
  if (!opened) return std::unexpected(opened.error());
  std::vector<std::string> tagList;
  if (!tags.empty()) tagList = platform::Split(tags, ',');

  std::string answer;
  platform::Status sent =
      opened->client.Send(opened->topic, title, msg, priority, tagList, options,
                          json ? &answer : nullptr);
  if (!sent) return std::unexpected(sent.error());
  // The message is on the server whatever happens now: a reader of the
  // confirmation that has gone must not end the process silently, since
  // that reads as a failed send, and a retry posts the message twice.
  platform::IgnoreBrokenPipe();
  // The server URL as configured, but never with its password in clear.
  const std::string where =
      notify::ShownTopicURL(opened->config.Server, opened->topic);
  // The topic may come from the configuration or the environment: on a
  // terminal it is shown as any text from elsewhere is.
  std::string out =
      "sent to " +
      (invocation.terminal ? platform::EscapeControls(where) : where) + "\n";
  if (json) {
    // The message went out: an answer without one is told, not a failure.
    std::string_view body = platform::TrimSpace(answer);
    notify::Message message;
    platform::json::Decoder decoder;
    out.clear();
    if (notify::ParseMessage(body, decoder, message) &&
        platform::json::AppendCompact(out, body, jsonEscaping(invocation))) {
      out += '\n';
    } else {
      out.clear();
      platform::Write(stderr, "pelmark: sent to " +
                                  platform::EscapeControls(where) +
                                  ", but the server's answer held no message "
                                  "(so no id)\n");
    }
  }
  platform::Write(stdout, out);
  // A failed confirmation must not read as a failed send either.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return platform::Fail(
        "sent to " + platform::EscapeControls(where) +
        ", but writing standard output failed: " + platform::ErrorText(errno));
  }
  return 0;
}
