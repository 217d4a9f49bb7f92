# cmake -DKEYS=<PEM file or empty> -DOUT=<source> -P embed_release_keys.cmake
# The publisher's release public keys, compiled into the client as their PEM text.
set(_text "")
if(KEYS)
  file(READ "${KEYS}" _text)
  string(FIND "${_text}" "-----BEGIN PUBLIC KEY-----" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "${KEYS} holds no PEM public key")
  endif()
  # Each key must be what the client reads: an ECDSA P-256 SubjectPublicKeyInfo with an
  # uncompressed point, 91 bytes whose first 27 are fixed. In base64 that is 124 characters, the
  # first 36 of them these (27 bytes are 36 characters whole); another curve, a compressed point
  # or another algorithm is refused here rather than shipped.
  set(_p256_head "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE")
  string(REGEX MATCHALL "-----BEGIN PUBLIC KEY-----[^-]*-----END PUBLIC KEY-----" _blocks "${_text}")
  set(_number 0)
  foreach(_block IN LISTS _blocks)
    math(EXPR _number "${_number} + 1")
    string(REGEX REPLACE "-----(BEGIN|END) PUBLIC KEY-----" "" _body "${_block}")
    string(REGEX REPLACE "[ \t\r\n]" "" _body "${_body}")
    string(LENGTH "${_body}" _length)
    string(FIND "${_body}" "${_p256_head}" _head_at)
    if(NOT _length EQUAL 124 OR NOT _head_at EQUAL 0)
      message(FATAL_ERROR
        "${KEYS}: public key ${_number} is not an uncompressed ECDSA P-256 key")
    endif()
  endforeach()
endif()
file(WRITE "${OUT}.tmp" "// Generated from the release public keys; do not edit.
#include \"updater/release_signature.h\"

namespace corvantis {
std::string_view publisher_keys_pem() {
  return R\"corvantis_keys(${_text})corvantis_keys\";
}
}  // namespace corvantis
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
