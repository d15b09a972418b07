# The hosts behind the roles of the content-security policy. They belong to whoever ships a build, so they
# are cache settings; the defaults are reserved example names (RFC 2606) that reach nothing. Included by
# config/CMakeLists.txt; also runs as a script (cmake -DVALUE=... -P csp_settings.cmake) for the tests.

# variable|default|what it names
set(VORNA_CSP_HOST_SETTINGS
  "VORNA_CSP_BACKEND_INSTANCE_HOST|vorna.backend.example|the maker's own instance host of the hosted back-end service"
  "VORNA_CSP_BACKEND_CLOUD_HOST|cloud.backend.example|the back-end provider's cloud host"
  "VORNA_CSP_BACKEND_REGION_HOST|eu.cloud.backend.example|the back-end provider's regional cloud host"
  "VORNA_CSP_BACKEND_DOMAIN|backend.example|the back-end provider's domain (every subdomain is allowed)"
  "VORNA_CSP_MAKER_DOMAIN|vorna.example|the maker's domain (every subdomain is allowed)"
  "VORNA_CSP_MAKER_API_HOST|api.vorna-cloud.example|the maker's API host"
  "VORNA_CSP_FONT_CSS_HOST|css.fonts.example|the web-font service's stylesheet host"
  "VORNA_CSP_FONT_FILE_HOST|files.fonts.example|the web-font service's font-file host"
  "VORNA_CSP_GEO_API_HOST|api.geo.example|the IP-geolocation service's API host"
  "VORNA_CSP_GEO_DOMAIN|geo.example|the IP-geolocation service's domain (every subdomain is allowed)"
  "VORNA_CSP_GEO2_API_HOST|api.geo-two.example|the second IP-geolocation API host"
  "VORNA_CSP_PAYMENT_CHECKOUT_HOST|checkout.payments.example|the payment provider's checkout host"
  "VORNA_CSP_PAYMENT_API_HOST|api.payments.example|the payment provider's API host"
  "VORNA_CSP_PAYMENT_DOMAIN|payments.example|the payment provider's domain (every subdomain is allowed)"
  "VORNA_CSP_AVATAR_DOMAIN_1|avatars.identity-one.example|the first identity provider's avatar domain"
  "VORNA_CSP_AVATAR_DOMAIN_2|avatars.identity-two.example|the second identity provider's avatar domain"
  "VORNA_CSP_WHITEBOARD_CDN_HOST|cdn.whiteboard.example|the whiteboard library's content-delivery host"
  "VORNA_CSP_WHITEBOARD_DOMAIN|whiteboard.example|the whiteboard library's domain (every subdomain is allowed)"
  "VORNA_CSP_ERROR_MONITOR_HOST|ingest.monitoring.example|the error-monitoring service's API host"
  "VORNA_CSP_EXTRA_API_HOST|api.extra.example|the further outside API host"
  "VORNA_CSP_SOUND_DOMAIN|sounds.example|the sound-library service (its host and every subdomain)"
  "VORNA_CSP_MUSIC_API_HOST|api.music.example|the music service's API host"
  "VORNA_CSP_MUSIC_DOMAIN|music.example|the music service's domain (every subdomain is allowed)"
  "VORNA_CSP_RADIO_HOST_1|stream-one.radio.example|the first internet-radio stream host"
  "VORNA_CSP_RADIO_HOST_2|stream-two.radio.example|the second internet-radio stream host"
  "VORNA_CSP_RADIO_HOST_3|stream-three.radio.example|the third internet-radio stream host"
  "VORNA_CSP_VIDEO_DOMAIN|video.example|the video platform's domain (it and its www host are allowed)")

include("${CMAKE_CURRENT_LIST_DIR}/dns_name.cmake")

# Nothing that could end a source or a directive (no blank, ";", ",", scheme, port or path).
function(vorna_check_csp_host name value)
  vorna_check_dns_name("${name} must be a plain DNS name (no scheme, port, path or blank)" "${value}")
endfunction()

# Declares every setting as a cache variable and checks its value.
macro(vorna_csp_host_settings)
  foreach(_entry IN LISTS VORNA_CSP_HOST_SETTINGS)
    string(REPLACE "|" ";" _parts "${_entry}")
    list(GET _parts 0 _var)
    list(GET _parts 1 _default)
    list(GET _parts 2 _doc)
    set(${_var} "${_default}" CACHE STRING "Content-security policy: ${_doc}")
    vorna_check_csp_host("${_var}" "${${_var}}")
  endforeach()
endmacro()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vorna_check_csp_host("VALUE" "${VALUE}")
endif()
