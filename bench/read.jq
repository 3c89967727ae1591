# The lines `pelmark read` prints, from an ntfy poll stream on standard
# input: one per "message" event, with the local time as TZ says.
select(.event == "message")
| (.priority // 0) as $priority
| (.time | strflocaltime("%Y-%m-%d %H:%M:%S"))
  + (if $priority >= 4 then " [high]"
     elif $priority == 1 or $priority == 2 then " [low]"
     else "" end)
  + (if (.title // "") != "" then " (" + .title + ")" else "" end)
  + " " + ((.message // "") | split("\n") | join(" ⏎ "))
  + (if (.tags // []) != [] then "  #" + (.tags | join(" #")) else "" end)
