#pragma once
// The "notification" facility: the desktop's notification service for showing, closing and listing the
// page's notifications; permission answers from whether a service answers; action types, channels and
// listeners kept as the program's own records. Clicked actions and closed notifications reach the page as
// "notification-action" and "notification-closed".
#include "shell/app.hpp"

namespace shell::facilities {

inline constexpr std::string_view kNotificationFacility = "notification";

Facility notification_facility();

}  // namespace shell::facilities
