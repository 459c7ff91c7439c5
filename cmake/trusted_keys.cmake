# The trusted manifest keys of a build: TARVO_PUBLIC_KEY is a CMake list
# ("KEY1;KEY2"), each item an Ed25519 public key in the form that
# `tarvo-publish pubkey` prints. An empty list builds a launcher that refuses
# every manifest ("gömülü pubkey bozuk"), as a build without a key always
# has; a list with an empty item or a malformed key stops the build here,
# rather than ship a launcher that would refuse every release.
#
#   tarvo_trusted_keys(<count variable> <initializer variable> "<list>")
#
# sets the count and the C++ initializer ("\"KEY1\", \"KEY2\"") of the list.
# Also run by tests/trusted_keys_test.sh in script mode.
function(tarvo_trusted_keys count_var init_var keys)
  set(init "")
  set(count 0)
  if(NOT keys STREQUAL "")
    if(keys MATCHES "^;|;;|;$")
      message(FATAL_ERROR "TARVO_PUBLIC_KEY \"${keys}\" has an empty item: separate the keys with a single \";\"")
    endif()
    foreach(key IN LISTS keys)
      string(LENGTH "${key}" length)
      # 32 bytes in standard Base64: 43 characters, the last of them carrying
      # four zero bits, and one "=".
      if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
        message(FATAL_ERROR "TARVO_PUBLIC_KEY: \"${key}\" is not an Ed25519 public key "
                            "(44 characters of standard Base64, as \"tarvo-publish pubkey\" prints it)")
      endif()
      if(NOT init STREQUAL "")
        string(APPEND init ", ")
      endif()
      string(APPEND init "\"${key}\"")
      math(EXPR count "${count} + 1")
    endforeach()
  endif()
  set(${count_var} ${count} PARENT_SCOPE)
  set(${init_var} "${init}" PARENT_SCOPE)
endfunction()
