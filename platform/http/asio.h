// The one place that includes Asio and Beast: Boost 1.74 Asio needs <utility> first under C++20.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
