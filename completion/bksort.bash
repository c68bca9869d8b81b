# bash completion for bksort: its one argument chooses the field ADDR.DB is sorted by.
_bksort() {
  COMPREPLY=()
  # Only the first word counts; the program ignores any further ones.
  [[ $COMP_CWORD -eq 1 ]] || return 0
  local cur=${COMP_WORDS[COMP_CWORD]} word
  # The program takes the words in any letter case, so a prefix matches in any case too.
  for word in email alias name; do
    [[ $word == "${cur,,}"* ]] && COMPREPLY+=("$word")
  done
  return 0
}
complete -F _bksort bksort
