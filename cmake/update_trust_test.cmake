# cmake -P cmake/update_trust_test.cmake: the update trust check, case by case.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/UpdateTrust.cmake)

set(dev_key "DEVKEY")
set(dev_ca "/build/dev-service-ca/ca.pem")
set(failures 0)

# Each case: base URL | key | certificate file | refused (1) or built (0) | words the refusal holds
set(cases
  "https://127.0.0.1:8788/releases|DEVKEY|/build/dev-service-ca/ca.pem|0|"
  "https://127.1.2.3/releases|DEVKEY|/build/dev-service-ca/ca.pem|0|"
  "https://localhost:9/releases|DEVKEY||0|"
  "https://LOCALHOST/releases|DEVKEY||0|"
  "https://[::1]:8788/releases|DEVKEY||0|"
  "https://updates.example.com/releases|RELEASEKEY||0|"
  "https://updates.example.com/releases|RELEASEKEY|/etc/release-ca.pem|0|"
  "https://updates.example.com/releases|DEVKEY||1|OV_UPDATE_PUBLIC_KEY"
  "https://updates.example.com/releases|RELEASEKEY|/build/dev-service-ca/ca.pem|1|OV_UPDATE_CA_FILE"
  "https://updates.example.com/releases|RELEASEKEY|/build/dev-service-ca/../dev-service-ca/ca.pem|1|OV_UPDATE_CA_FILE"
  "https://updates.example.com/releases|DEVKEY|/build/dev-service-ca/ca.pem|1|OV_UPDATE_PUBLIC_KEY.*OV_UPDATE_CA_FILE"
  "https://127.0.0.1@updates.example.com/releases|DEVKEY||1|OV_UPDATE_PUBLIC_KEY"
  "https://127.0.0.1.example.com/releases|DEVKEY||1|OV_UPDATE_PUBLIC_KEY"
  "https://127.0.0.256/releases|DEVKEY||1|OV_UPDATE_PUBLIC_KEY"
  "https://localhost.example.com/releases|DEVKEY||1|OV_UPDATE_PUBLIC_KEY"
  "https://[::2]/releases|DEVKEY||1|OV_UPDATE_PUBLIC_KEY"
  "not a url|DEVKEY||1|not a loopback address"
)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(LENGTH fields n)
  list(GET fields 0 url)
  list(GET fields 1 key)
  list(GET fields 2 ca)
  list(GET fields 3 refused)
  set(words "")
  if(n GREATER 4)
    list(GET fields 4 words)
  endif()
  ov_update_trust_problem(problem "${url}" "${key}" "${ca}" "${dev_key}" "${dev_ca}")
  if(refused AND problem STREQUAL "")
    message(SEND_ERROR "${url} with ${key} and '${ca}': built, should be refused")
  elseif(NOT refused AND NOT problem STREQUAL "")
    message(SEND_ERROR "${url} with ${key} and '${ca}': refused: ${problem}")
  elseif(refused AND NOT problem MATCHES "${words}")
    message(SEND_ERROR "${url}: the refusal does not say '${words}': ${problem}")
  endif()
endforeach()
