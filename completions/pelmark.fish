# Fish completion for pelmark(1): command words, the options of send, read,
# ask, run, clear and delete, the command that run runs and its arguments,
# priority words, a few --since values, paths for --file and --msg-file, and
# the topics the configuration knows (from "pelmark topics"), with their
# descriptions.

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

# Prints the words typed for the command that "pelmark run" runs, before
# the one being completed: none while its options go on. Every option but
# -h and --show-command takes a value, joined with "=" or as the next word;
# the first word that is not an option ("-" alone included), or the one
# after "--", is the command.
function __pelmark_run_words
    set -l words (commandline -opc)
    set -l i 3
    while test $i -le (count $words)
        switch $words[$i]
            case -
                break
            case --
                set i (math $i + 1)
                break
            case '-*=*' -h -help --help -show-command --show-command
            case '-*'
                set i (math $i + 1)
            case '*'
                break
        end
        set i (math $i + 1)
    end
    test $i -le (count $words); and printf '%s\n' $words[$i..-1]
end

# Whether the command word is `run`.
function __pelmark_is_run
    set -l words (commandline -opc)
    test "$words[2]" = run
end

# Whether run's options are still being typed: no command word yet.
function __pelmark_run_options
    __pelmark_is_run; and test (count (__pelmark_run_words)) -eq 0
end

# Whether the word before the one being completed is an option of run that
# takes it as its value.
function __pelmark_run_value
    set -l words (commandline -opc)
    switch $words[-1]
        case -- - '-*=*' -h -help --help -show-command --show-command
            return 1
        case '-*'
            return 0
    end
    return 1
end

# Completes the command that run runs: its name, then its arguments as that
# command's own completion gives them.
function __pelmark_run_command
    __pelmark_is_run; or return
    set -l words (__pelmark_run_words)
    if test (count $words) -eq 0; and __pelmark_run_value
        return
    end
    if test (count $words) -eq 0
        __fish_complete_command
    else
        complete -C (string join ' ' -- (string escape -- $words) (commandline -ct))
    end
end

complete -c pelmark -f

complete -c pelmark -n __fish_use_subcommand -a send -d 'publish a message to a topic'
complete -c pelmark -n __fish_use_subcommand -a read -d 'print the messages a topic received lately'
complete -c pelmark -n __fish_use_subcommand -a ask -d 'ask a person and print the choice they tap'
complete -c pelmark -n __fish_use_subcommand -a run -d 'run a command, then notify how it ended'
complete -c pelmark -n __fish_use_subcommand -a clear -d 'mark the notification of a sequence read and dismiss it'
complete -c pelmark -n __fish_use_subcommand -a delete -d 'delete the notification of a sequence'
complete -c pelmark -n __fish_use_subcommand -a topics -d 'list the topics of the configuration'
complete -c pelmark -n __fish_use_subcommand -a help -d 'print the usage summary'
complete -c pelmark -n __fish_use_subcommand -a version -d 'print the version'

complete -c pelmark -n '__fish_seen_subcommand_from send read ask clear delete; or __pelmark_run_options' -l topic -x -a '(__pelmark_topics)' -d 'topic (default is default_topic from the configuration)'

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

complete -c pelmark -n '__fish_seen_subcommand_from read' -l since -x -a '10m 1h 2h 12h 1d all none latest' -d 'how far back (10m, 2h, a Unix timestamp or all)'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l limit -x -d 'print at most N (newest) messages'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l json -d 'print each message as one JSON line with every member'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l follow -d 'print new messages as they arrive'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l count -x -d 'with --follow: stop after N messages'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l timeout -x -a '30s 1m 10m 1h' -d 'with --follow: stop after this long'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l priority -x -a 'min low default high max urgent 1 2 3 4 5' -d 'only messages of any of these priorities (comma-separated)'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l tags -x -d 'only messages carrying all of these tags (comma-separated)'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l title -x -d 'only messages with exactly this title'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l message -x -d 'only messages with exactly this text'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l topics -x -a '(__pelmark_topics)' -d 'several topics at once (comma-separated)'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l state -r -F -d 'with --follow: keep where each topic stands in this file'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l exec -d 'with --follow: run a program for each message'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l exec-failure -x -a 'report stop' -d 'with --exec: what a failing program does'
complete -c pelmark -n '__fish_seen_subcommand_from read' -l exec-timeout -x -a '30s 1m 10m 1h' -d 'with --exec: end a program that runs longer'

complete -c pelmark -n '__fish_seen_subcommand_from ask' -l title -x -d 'notification title'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l msg -x -d 'the question (required)'
# --msg-file takes a path: -F brings back the file names that -f above turns off.
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l msg-file -r -F -d 'read the question from this file (- for standard input)'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l priority -x -a 'min low default high max urgent 1 2 3 4 5' -d 'min|low|default|high|urgent or 1-5'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l tags -x -d 'comma-separated tags/emoji shortcodes'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l click -x -d 'URL opened when the notification is tapped'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l icon -x -d 'URL of an icon (http or https)'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l markdown -d 'format the question as Markdown'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l choices -x -a 'yes,no' -d 'the answers offered as buttons (1 to 3, comma-separated)'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l timeout -x -a '30s 1m 10m 1h' -d 'give up after this long'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l reply-topic -x -d 'topic the buttons publish the answer to'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l reply-url -x -d 'server URL the phone reaches'
complete -c pelmark -n '__fish_seen_subcommand_from ask' -l json -d 'print the question id, the choice and the reply as one JSON object'

complete -c pelmark -n __pelmark_run_options -l title -x -d 'notification title (default: the command and how it ended)'
complete -c pelmark -n __pelmark_run_options -l priority -x -a 'min low default high max urgent 1 2 3 4 5' -d 'priority (default: default on success, high otherwise)'
complete -c pelmark -n __pelmark_run_options -l tags -x -d 'comma-separated tags/emoji shortcodes'
complete -c pelmark -n __pelmark_run_options -l msg -x -d 'message text (default: status, time taken and host)'
complete -c pelmark -n __pelmark_run_options -l click -x -d 'URL opened when the notification is tapped'
complete -c pelmark -n __pelmark_run_options -l icon -x -d 'URL of an icon (http or https)'
complete -c pelmark -n __pelmark_run_options -l file -r -F -d 'attach this file once the command has ended'
complete -c pelmark -n __pelmark_run_options -l show-command -d 'put the command line in the text'
complete -c pelmark -n __pelmark_run_options -l tail -x -d 'end the text with the last N lines of output'
# The command to run, once the options are over (or where one could start),
# and its arguments.
complete -c pelmark -n __pelmark_is_run -a '(__pelmark_run_command)'
