// pelmark topics: the topics the configuration knows, the default marked.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cmd_common.h"
#include "cli/commands.h"
#include "notify/config.h"
#include "platform/output.h"
#include "platform/text.h"

platform::Result<Exit> cmdTopics(const Invocation& invocation,
                                 const std::vector<std::string>& /*args*/) {
  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(invocation.configPath);
  if (!config) return std::unexpected(config.error());
  std::string out;
  // std::map keeps the names in byte order.
  for (const auto& [name, description] : config->Topics) {
    out += name == config->DefaultTopic ? "* " : "  ";
    out += platform::PadRight(name, 18);
    out += ' ';
    out += description;
    out += '\n';
  }
  platform::Write(stdout, out);
  platform::Write(stderr, "(* = default topic)\n");
  return 0;
}
