/*
 * Connects the crash-report functions to the command registry, each under its command name and
 * bound to the main thread, and describes the JSON shape of the consent reply.
 */
#include "app/panic/command_rows.hpp"

#include <optional>

#include "app/panic/crash_report.hpp"
#include "app/panic/crash_reporting.hpp"

namespace kovrin::app {

// Has to come before the pendingCrash field below, whose contract type is built from
// PendingCrashReport. It takes only the address of the shared descriptor, so file form and reply
// use one description.
template <>
struct ContractType<PendingCrashReport> {
  static constexpr const json::TypeDesc* desc = &kPendingCrashReportJson.desc;
};

namespace {

constexpr Runs kMain = Runs::main_thread;

// The consent and the report waiting for it, as crash_consent_state builds them.
constexpr json::FieldDesc kCrashConsentStateFields[] = {
    shape_field("consentSet", contract_type<bool>),
    shape_field("consented", contract_type<bool>),
    shape_field("hasPendingCrash", contract_type<bool>),
    shape_field("pendingCrash", contract_type<std::optional<PendingCrashReport>>),
};
constexpr json::TypeDesc kCrashConsentState = shape("CrashConsentState", kCrashConsentStateFields);

}  // namespace

void register_panic_commands(CommandRegistry& r) {
  r.add(command<>(
      "crash_consent_state", kMain, [] { return crash_consent_state(); },
      Returns{&kCrashConsentState}));
  // The lambda drops any result of crash_set_consent, so the command returns nothing.
  r.add(command<Arg<"consented", bool>>("crash_set_consent", kMain,
                                        [](bool consented) { crash_set_consent(consented); }));
  r.add(command<>(
      "crash_send_pending", kMain, [] { return crash_send_pending(); }, FailsAsText{}));
}

}  // namespace kovrin::app
