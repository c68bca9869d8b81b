# bash completion for bksort: its one argument chooses the field ADDR.DB is sorted by, or asks
# for the help or the version.
_bksort() {
  COMPREPLY=()
  # Only the first word counts; the program ignores any further ones.
  [[ $COMP_CWORD -eq 1 ]] || return 0
  local cur=${COMP_WORDS[COMP_CWORD]} word
  # The options only for a word begun with a dash; they are taken in lower case only.
  if [[ $cur == -* ]]; then
    for word in -h --help --version; do
      [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
  fi
  # The program takes the words in any letter case, so a prefix matches in any case too.
  for word in email alias name; do
    [[ $word == "${cur,,}"* ]] && COMPREPLY+=("$word")
  done
  return 0
}
complete -F _bksort bksort
