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

  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(invocation.configPath);
  if (!config) return std::unexpected(config.error());
  if (topic.empty()) topic = config->DefaultTopic;
  notify::Client client = clientFor(invocation, *config);
  platform::Status done =
      clearing ? client.Clear(topic, id) : client.Delete(topic, id);
  if (!done) return std::unexpected(done.error());
  std::string where = notify::ShownTopicURL(config->Server, topic) + "/" + id;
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
