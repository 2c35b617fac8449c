# bash completion for tarnu-native-host
_tarnu_native_host() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="register unregister status doctor manifest add list get wait pause resume remove stats limit queues queue open top mcp help version --help --version -h -V"
  local browsers="all chrome chrome-for-testing chromium edge brave vivaldi opera helium thorium firefox zen waterfox"
  local registration="--browsers --browser --extension-id-chrome --extension-id-firefox --host-path --manifest-dir"

  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return
  fi
  local command=${COMP_WORDS[1]}

  case $prev in
    --browsers | --browser)
      # A comma list: complete the name after the last comma, keeping what is before it.
      local head="" last=$cur
      if [[ $cur == *,* ]]; then
        head=${cur%,*},
        last=${cur##*,}
      fi
      COMPREPLY=($(compgen -P "$head" -W "$browsers" -- "$last"))
      compopt -o nospace 2>/dev/null
      return
      ;;
    --host-path | --folder)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --manifest-dir)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --status)
      COMPREPLY=($(compgen -W "all active unfinished finished failed paused queued trash" -- "$cur"))
      return
      ;;
    --quality)
      COMPREPLY=($(compgen -W "best audio 2160 1440 1080 720 480 360" -- "$cur"))
      return
      ;;
    --extension-id-chrome | --extension-id-firefox | --name | --queue | --search | --limit | --timeout)
      return
      ;;
  esac

  local options
  case $command in
    register | status) options=$registration ;;
    unregister) options="--browsers --browser --manifest-dir" ;;
    doctor) options="--json" ;;
    manifest) options="chromium firefox --host-path --extension-id-chrome --extension-id-firefox" ;;
    add) options="--folder --name --later --queue --quality --wait --timeout --json" ;;
    list) options="--status --search --limit --json" ;;
    wait) options="--timeout --json" ;;
    pause | resume) options="--all --json" ;;
    get | remove | stats | limit | queues | open) options="--json" ;;
    queue)
      if ((COMP_CWORD == 2)); then
        COMPREPLY=($(compgen -W "start stop" -- "$cur"))
        return
      fi
      options="--json"
      ;;
    help | -h | --help)
      ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "commands" -- "$cur"))
      return
      ;;
    *) return ;;
  esac
  if [[ $command == limit && $COMP_CWORD == 2 && $cur != -* ]]; then
    COMPREPLY=($(compgen -W "off" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _tarnu_native_host tarnu-native-host
