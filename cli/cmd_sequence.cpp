// pelmark clear and pelmark delete: dismiss or delete the notification of
// a sequence.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cmd_common.h"
#include "cli/commands.h"
#include "notify/client.h"
#include "notify/config.h"
#include "platform/flags.h"
#include "platform/http/client.h"
#include "platform/output.h"
#include "platform/text.h"

namespace {

// Clears (`clearing`) or deletes the notification of the sequence named by
// the one word after the options; a missing or extra word is a usage error.
platform::Result<Exit> sequence(const Invocation& invocation,
                                const std::vector<std::string>& args,
                                bool clearing) {
  std::string topic;
  platform::FlagSet flags(clearing ? "clear" : "delete");
  flags.String(&topic, "topic", "", std::string(kTopicDescription));
  if (std::optional<Exit> stop = parseFlags(flags, args)) return *stop;
  const std::vector<std::string>& words = flags.Args();
  if (words.size() != 1) {
    return usageError(
        flags, words.empty()
                   ? "missing the sequence id (pelmark " +
                         std::string(clearing ? "clear" : "delete") +
                         " [--topic T] SEQUENCE_ID)"
                   : "one sequence id only: " + platform::Quote(words[1]) +
                         " is one too many");
  }
  const std::string& id = words[0];

  platform::Result<Opening> opened = openServer(invocation, std::move(topic));
  if (!opened) return std::unexpected(opened.error());
  const notify::Client& client = opened->client;
  platform::Status done = clearing ? client.Clear(opened->topic, id)
                                   : client.Delete(opened->topic, id);
  if (!done) return std::unexpected(done.error());
  std::string where =
      notify::ShownTopicURL(opened->config.Server, opened->topic) + "/" + id;
  if (invocation.terminal) where = platform::EscapeControls(where);
  platform::Write(
      stdout, std::string(clearing ? "cleared " : "deleted ") + where + "\n");
  return 0;
}

}  // namespace

platform::Result<Exit> cmdClear(const Invocation& invocation,
                                const std::vector<std::string>& args) {
  return sequence(invocation, args, true);
}

platform::Result<Exit> cmdDelete(const Invocation& invocation,
                                 const std::vector<std::string>& args) {
  return sequence(invocation, args, false);
}
