// The person page: reset at once (begin_person), then the person, the
// portrait and both credit lists loaded one after another in one task and
// applied by one posted closure. A load carries the person generation
// begin_person took and applies only while it is the newest; a failure says
// so in `person_status`.
//
// Threads: on_open_person, begin_person and the result step on the event
// loop; the task on the catalogue's executor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/catalogue.h"
#include "window/app_window.h"

namespace catalog {

void on_open_person(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::int32_t person);
// Resets the page, shows it and returns the new generation.
std::uint64_t begin_person(Catalogue& c, ui::AppWindow& w);
// The page's failure line: "person: {}" or its Czech form, {} the cause.
std::string person_failure_text(std::string_view cause, bool cs);
void run_person(const std::shared_ptr<Catalogue>& c, ui::WeakWindow w, std::int32_t person, std::uint64_t gen);

}  // namespace catalog
