# Fish completion for pelmark(1): command words, the options of send, read,
# clear and delete, priority words, a few --since values, paths for --file and
# --msg-file, and the topics the configuration knows (from "pelmark topics"),
# with their descriptions.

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
complete -c pelmark -n __fish_use_subcommand -a clear -d 'mark the notification of a sequence read and dismiss it'
complete -c pelmark -n __fish_use_subcommand -a delete -d 'delete the notification of a sequence'
complete -c pelmark -n __fish_use_subcommand -a topics -d 'list the topics of the configuration'
complete -c pelmark -n __fish_use_subcommand -a help -d 'print the usage summary'
complete -c pelmark -n __fish_use_subcommand -a version -d 'print the version'

complete -c pelmark -n '__fish_seen_subcommand_from send read clear delete' -l topic -x -a '(__pelmark_topics)' -d 'topic (default is default_topic from the configuration)'

complete -c pelmark -n '__fish_seen_subcommand_from send' -l title -x -d 'notification title'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l msg -x -d 'message text (required)'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l priority -x -a 'min low default high max urgent 1 2 3 4 5' -d 'min|low|default|high|urgent or 1-5'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l tags -x -d 'comma-separated tags/emoji shortcodes'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l click -x -d 'URL opened when the notification is tapped'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l actions -x -d 'action buttons (view, Label, URL; http, Label, URL, method=POST)'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l attach -x -d 'URL of a file to attach (http or https)'
# --file takes a path: -F brings back the file names that -f above turns off.
complete -c pelmark -n '__fish_seen_subcommand_from send' -l file -r -F -d 'upload a local file as the attachment'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l filename -x -d 'file name shown for --attach or --file'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l icon -x -d 'URL of an icon (http or https)'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l delay -x -d 'deliver later: 30m, 9am, "tomorrow, 10am" or a Unix time'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l markdown -d 'format the message as Markdown'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l email -x -d 'also send the notification to this e-mail address'
# --msg-file takes a path: -F brings back the file names that -f above turns off.
complete -c pelmark -n '__fish_seen_subcommand_from send' -l msg-file -r -F -d 'read the message text from this file (- for standard input)'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l json -d 'print the stored message, with its id, as one JSON line'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l sequence-id -x -d 'update the notification of this sequence (ntfy 2.16+)'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l no-cache -d 'do not keep the message on the server for later reads'
complete -c pelmark -n '__fish_seen_subcommand_from send' -l no-firebase -d 'do not forward the message to Firebase'

complete -c pelmark -n '__fish_seen_subcommand_from read' -l since -x -a '10m 1h 2h 12h 1d all none' -d 'how far back (10m, 2h, a Unix timestamp or all)'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l limit -x -d 'print at most N (newest) messages'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l json -d 'print each message as one JSON line with every member'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l follow -d 'print new messages as they arrive'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l count -x -d 'with --follow: stop after N messages'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l timeout -x -a '30s 1m 10m 1h' -d 'with --follow: stop after this long'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l priority -x -a 'min low default high max urgent 1 2 3 4 5' -d 'only messages of any of these priorities (comma-separated)'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l tags -x -d 'only messages carrying all of these tags (comma-separated)'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l title -x -d 'only messages with exactly this title'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l message -x -d 'only messages with exactly this text'
