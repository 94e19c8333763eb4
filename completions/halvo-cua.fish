# fish completion for halvo-cua: the five commands, each command's flags, and
# the values of --mode. Installed as
# share/fish/vendor_completions.d/halvo-cua.fish.

# Whether the command (always the first argument) is one of the arguments.
function __halvo_cua_command_is
    set -l tokens (commandline -opc)
    test (count $tokens) -ge 2; and contains -- $tokens[2] $argv
end

function __halvo_cua_needs_command
    test (count (commandline -opc)) -eq 1
end

# No command or flag takes a file.
complete -c halvo-cua -f

complete -c halvo-cua -n __halvo_cua_needs_command -a status -d 'Report the local setup and the online devices'
complete -c halvo-cua -n __halvo_cua_needs_command -a devices -d "List the account's devices"
complete -c halvo-cua -n __halvo_cua_needs_command -a run -d 'Submit a goal as a task and follow it to its end'
complete -c halvo-cua -n __halvo_cua_needs_command -a watch -d 'Follow an existing task to its end'
complete -c halvo-cua -n __halvo_cua_needs_command -a stop -d 'Stop a task and follow it to its end'

complete -c halvo-cua -n '__halvo_cua_command_is run' -l goal -x -d 'What the task should do, in plain language'
complete -c halvo-cua -n '__halvo_cua_command_is run' -l device-id -x -d 'The device to run the task on'
complete -c halvo-cua -n '__halvo_cua_command_is run' -l mode -x -a 'quick execute process ultra' -d 'How the task is planned and confirmed'
complete -c halvo-cua -n '__halvo_cua_command_is run' -l plan-timeout -x -d 'The time the planning step may take (30s)'
complete -c halvo-cua -n '__halvo_cua_command_is stop' -l task-id -x -d 'The task, as run reported it'
complete -c halvo-cua -n '__halvo_cua_command_is watch stop' -l history-id -x -d 'The history of the task, as run reported it'
complete -c halvo-cua -n '__halvo_cua_command_is run watch stop' -l timeout -x -d 'The time the whole command may take (10m)'
complete -c halvo-cua -n '__halvo_cua_command_is run watch stop' -l stream -d 'Write progress events as NDJSON lines, the result last'
complete -c halvo-cua -n '__halvo_cua_command_is run watch stop' -l progress -d 'The same as --stream'
