# Fish completion for pelmark(1): command words, the options of send and
# read, priority words, a few --since values, and the topics the
# configuration knows (from "pelmark topics"), with their descriptions.

# Prints "name<TAB>description" for each configured topic. Each line of
# "pelmark topics" is a two-character marker ("* " for the default topic),
# the name padded with spaces, and its description.
function __pelmark_topics
    for line in (command pelmark topics 2>/dev/null)
        set -l rest (string sub --start 3 -- $line)
        set -l parts (string split --max 1 ' ' -- $rest)
        test -n "$parts[1]"; or continue
        set -l description (string trim -- "$parts[2]")
        printf '%s\t%s\n' $parts[1] "$description"
    end
end

complete -c pelmark -f

complete -c pelmark -n __fish_use_subcommand -a send -d 'publish a message to a topic'
complete -c pelmark -n __fish_use_subcommand -a read -d 'print the messages a topic received lately'
complete -c pelmark -n __fish_use_subcommand -a topics -d 'list the topics of the configuration'
complete -c pelmark -n __fish_use_subcommand -a help -d 'print the usage summary'
complete -c pelmark -n __fish_use_subcommand -a version -d 'print the version'

complete -c pelmark -n '__fish_seen_subcommand_from send read' -l topic -x -a '(__pelmark_topics)' -d 'topic (default is default_topic from the configuration)'

complete -c pelmark -n '__fish_seen_subcommand_from send' -l title -x -d 'notification title'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l msg -x -d 'message text (required)'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l priority -x -a 'min low default high max urgent 1 2 3 4 5' -d 'min|low|default|high|urgent or 1-5'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l tags -x -d 'comma-separated tags/emoji shortcodes'

complete -c pelmark -n '__fish_seen_subcommand_from read' -l since -x -a '10m 1h 2h 12h 1d all none' -d 'how far back (10m, 2h, a Unix timestamp or all)'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l limit -x -d 'print at most N (newest) messages'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l follow -d 'print new messages as they arrive'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l count -x -d 'with --follow: stop after N messages'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l timeout -x -a '30s 1m 10m 1h' -d 'with --follow: stop after this long'
