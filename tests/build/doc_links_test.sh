#!/bin/sh
# Every relative link of README.md and docs/ must name a file that exists,
# and a link to a heading (#anchor) a heading of that file, so that moving a
# document never leaves a reader at a dead end.
set -eu
cd "$(dirname "$0")/../.."

# The anchors of a Markdown file's headings, as GitHub makes them: lower
# case, punctuation other than "-" and "_" dropped, blanks made "-".
anchors() {
  sed -n 's/^#\{1,6\} \{1,\}//p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

status=0
for doc in README.md $(find docs -name '*.md' | sort); do
  base=$(dirname "$doc")
  # Inline links [text](target); a target ends at a blank or ")".
  for target in $(grep -o '\](\([^)[:space:]]*\)' "$doc" | sed 's/^](//'); do
    case $target in
      http://*|https://*|mailto:*) continue ;;
    esac
    path=${target%%#*}
    file=$base/$path
    [ -n "$path" ] || file=$doc
    if [ ! -e "$file" ]; then
      echo "$doc: broken link $target"
      status=1
      continue
    fi
    case $target in
      *#*) ;;
      *) continue ;;
    esac
    case $file in
      *.md) anchors "$file" | grep -qx -- "${target#*#}" || { echo "$doc: no heading for $target"; status=1; } ;;
    esac
  done
done
exit $status
