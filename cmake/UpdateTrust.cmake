# Whether a build's update configuration may be trusted: the development
# update key (its secret half is in the top CMakeLists.txt) and the
# development certificate authority (made by every build) are fit only for
# the loopback dev service.

# Whether `url`'s host is a loopback address (127.0.0.0/8, localhost, [::1]).
# Anything unclear, user information included, counts as not loopback.
function(ov_is_loopback_url out url)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT url MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://([^/?#]*)")
    return()
  endif()
  set(authority "${CMAKE_MATCH_1}")
  if(authority MATCHES "@")
    return()
  endif()
  string(TOLOWER "${authority}" authority)
  if(authority MATCHES "^(\\[[0-9a-f:.]*\\])(:[0-9]*)?$")
    set(host "${CMAKE_MATCH_1}")
  elseif(authority MATCHES "^([^:]*)(:[0-9]*)?$")
    set(host "${CMAKE_MATCH_1}")
  else()
    return()
  endif()
  # CMake's expressions have no counted repetition.
  set(octet "([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])")
  if(host STREQUAL "localhost" OR host STREQUAL "[::1]" OR host MATCHES "^127\\.${octet}\\.${octet}\\.${octet}$")
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Sets `out` to what must change, or to an empty text when the configuration
# may be built: a base URL that is not loopback with the development key or
# the development authority is refused.
function(ov_update_trust_problem out base_url public_key ca_file dev_public_key dev_ca_file)
  set(${out} "" PARENT_SCOPE)
  ov_is_loopback_url(loopback "${base_url}")
  if(loopback)
    return()
  endif()
  set(problems "")
  if(public_key STREQUAL dev_public_key)
    list(APPEND problems
      "OV_UPDATE_PUBLIC_KEY is the development update key, whose secret half is in this repository: set it to the public key of the release signing key")
  endif()
  if(NOT ca_file STREQUAL "")
    file(REAL_PATH "${ca_file}" ca_real)
    file(REAL_PATH "${dev_ca_file}" dev_ca_real)
    if(ca_real STREQUAL dev_ca_real)
      list(APPEND problems
        "OV_UPDATE_CA_FILE is the development certificate authority: set it to the release service's certificates, or to an empty value for the system's")
    endif()
  endif()
  if(problems)
    list(JOIN problems ";\n  " text)
    set(${out} "OV_UPDATE_BASE_URL (${base_url}) is not a loopback address, so the development trust must not be built in:\n  ${text}" PARENT_SCOPE)
  endif()
endfunction()
