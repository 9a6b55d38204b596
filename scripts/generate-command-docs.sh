#!/usr/bin/env bash
# Build step: the bash completion of `tarvo` and its man pages, generated from the --help
# texts of the tarvo just built, so that they never disagree with it.
#   bash scripts/generate-command-docs.sh TARVO OUT_DIR
# Writes OUT_DIR/completion/tarvo and OUT_DIR/man/tarvo.1, OUT_DIR/man/tarvo-COMMAND.1.
set -euo pipefail
tarvo=$1
out=$2
mkdir -p "$out/completion" "$out/man"
version=$("$tarvo" --version | awk '{ print $2 }')

# The subcommands, from the "Subcommands:" part of tarvo --help.
mapfile -t commands < <("$tarvo" --help | awk '/^Subcommands:/ { on = 1; next } on && /^$/ { exit } on { print $1 }')

# A help text as the body of a man page: roff's special characters escaped, kept as laid out.
man_body() {
  sed -e 's/\\/\\e/g' -e 's/^\./\\\&./' -e "s/^'/\\\\\\&'/"
}

write_page() {
  local name=$1 summary=$2 help=$3
  {
    echo ".TH \"$(echo "$name" | tr '[:lower:]' '[:upper:]')\" 1 \"\" \"tarvo $version\" \"Tarvo\""
    echo ".SH NAME"
    echo "$name \\- $summary"
    echo ".SH DESCRIPTION"
    echo ".nf"
    printf '%s\n' "$help" | man_body
    echo ".fi"
    if [[ $name == tarvo ]]; then
      echo ".SH SEE ALSO"
      local sep=""
      for command in "${commands[@]}"; do
        printf '%s\\fBtarvo-%s\\fR(1)' "$sep" "$command"
        sep=", "
      done
      echo
    fi
  } > "$out/man/$name.1"
}

top=$("$tarvo" --help)
write_page tarvo "$(printf '%s\n' "$top" | head -1)" "$top"
completion_cases=""
for command in "${commands[@]}"; do
  help=$("$tarvo" help "$command")
  write_page "tarvo-$command" "$(printf '%s\n' "$help" | head -1)" "$help"
  # The options of its "Options:" part (the examples' options are other commands').
  options=$(printf '%s\n' "$help" | awk '/^Options:/ { on = 1; next } on && /^$/ { exit } on' | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' ,' | sort -u | tr '\n' ' ')
  completion_cases+="    $command) options=\"$options\" ;;"$'\n'
done

cat > "$out/completion/tarvo" <<COMPLETION
# bash completion of tarvo $version, generated from its --help texts.
_tarvo() {
  local current=\${COMP_WORDS[COMP_CWORD]}
  local previous=\${COMP_WORDS[COMP_CWORD-1]}
  if [[ \$COMP_CWORD -eq 1 ]]; then
    COMPREPLY=(\$(compgen -W "${commands[*]} help --help --version" -- "\$current"))
    return
  fi
  if [[ \${COMP_WORDS[1]} == help && \$COMP_CWORD -eq 2 ]]; then
    COMPREPLY=(\$(compgen -W "${commands[*]}" -- "\$current"))
    return
  fi
  case \$previous in
    --out|--in|--recordings|--out-dir|--module) COMPREPLY=(\$(compgen -f -- "\$current")); return ;;
  esac
  local options=""
  case \${COMP_WORDS[1]} in
${completion_cases}  esac
  COMPREPLY=(\$(compgen -W "\$options" -- "\$current"))
}
complete -o default -F _tarvo tarvo
COMPLETION
