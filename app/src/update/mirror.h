// The mirror list beside the update feed ("mirror.{channel}.json"), fetched
// through the application's host balancer with a 10 s limit and a 64 KiB
// body bound. A missing or bad list is no failure: the feed then serves
// every file. Log target "quellmont_desktop::update_mirror".
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "update/feed.h"

namespace balancer {
class Balancer;
}

namespace update_mirror {

boost::asio::awaitable<std::optional<update::Mirror>> fetch(balancer::Balancer balancer, std::string feed_url,
                                                            std::string channel);

}  // namespace update_mirror
