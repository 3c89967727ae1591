# The lines `pelmark read` prints, from an ntfy poll stream on standard
# input: one per "message" event, with the local time as TZ says.
def one_line: gsub("\r\n|[\n\r\u000b\f\u001c-\u001e\u0085\u2028\u2029]"; " ⏎ ");
select(.event == "message")
| (.priority // 0) as $priority
| (.time | strflocaltime("%Y-%m-%d %H:%M:%S"))
  + (if $priority >= 4 then " [high]"
     elif $priority == 1 or $priority == 2 then " [low]"
     else "" end)
  + (if (.title // "") != "" then " (" + (.title | one_line) + ")" else "" end)
  + " " + ((.message // "") | one_line)
  + (if (.tags // []) != [] then "  #" + (.tags | map(one_line) | join(" #")) else "" end)
