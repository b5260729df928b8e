# Writes the desktop entry OUT from TEMPLATE with APP_ID and the program
# PROGRAM as its Exec line, quoted as desktop entries want: a path with a
# reserved character is put in double quotes with ", `, $ and \ escaped, and
# the value's own backslashes are doubled; % is written %%.
set(exec "${PROGRAM}")
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(FENNOWL_APP_ID "${APP_ID}")
set(FENNOWL_DESKTOP_EXEC "${exec}")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
