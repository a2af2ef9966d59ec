// The dependency plan, its report and the preflight's setup-status overlay.
#include "deps/plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qfh {
namespace {

// Used for both the Windows and the WSL side in all_ready(), so the two UUIDs match by default. A
// case that needs a mismatch or a missing GPU changes only the side it is about.
constexpr const char* kGpu = "GPU-0a1b2c3d-0000-1111-2222-333344445555";

// Everything present and matching, runtime ready.
DependencyState all_ready() {
  // Baseline for with(): the fields set here together give the reason "ready". If the planner
  // starts to check a new field whose default fails, set it here as well, or the cases built on
  // this state will stop at that check instead of their own.
  DependencyState s;
  s.gpu_uuid = kGpu;
  s.wsl_gpu_uuid = kGpu;
  s.wsl_distro = "Ubuntu";
  s.runtime_state = "runtime_ready";
  s.windows_supported = true;
  s.wsl_installed = true;
  s.wsl_distro_present = true;
  s.wsl_python3_present = true;
  s.nvidia_windows_present = true;
  s.nvidia_wsl_visible = true;
  s.restart_required = false;
  return s;
}

// One row of the planner's truth table, filled by position. The last five fields are expected row
// states in the order wsl, ubuntu, python, nvidia, runtime; they share one type, so two swapped
// values still compile and show up only as a failing expectation.
struct PlanCase {
  const char* name;
  DependencyState state;
  const char* reason;
  const char* step;
  bool app_trigger;
  const char* wsl;
  const char* ubuntu;
  const char* python;
  const char* nvidia;
  const char* runtime;
};

// Applies the change to a fresh copy of the ready state, so cases can't affect each other. It is a
// template so that callers can pass generic lambdas taking auto&, which lets a table entry stay a
// single expression.
template <class F>
DependencyState with(F change) {
  DependencyState s = all_ready();
  change(s);
  return s;
}

// The cases follow the order in which the checks win: restart, Windows support and WSL, distro,
// python, Windows GPU, WSL GPU, runtime. Rows are judged apart from the reason, so a failed early
// check need not pull later rows down: with windows_supported false the wsl row is "blocked" while
// the other four stay "ready". A pending restart likewise turns only the wsl row to "needs_setup"
// when the rest is in place.
std::vector<PlanCase> plan_cases() {
  return {
      {"ready", all_ready(), "ready", "ready", false, "ready", "ready", "ready", "ready", "ready"},
      {"restart_only",
       [] {
         // Starts from the bare struct rather than all_ready(), so the ubuntu and python rows come
         // out "blocked" behind the unfinished WSL setup. The next case sets the same restart flag
         // on a ready PC and keeps those rows "ready".
         DependencyState s;  // windows_supported and restart, nothing else
         s.restart_required = true;
         return s;
       }(),
       "restart_required", "restart_pc", false, "needs_setup", "blocked", "blocked", "needs_setup",
       "needs_setup"},
      {"restart_wins_over_everything", with([](auto& s) { s.restart_required = true; }), "restart_required",
       "restart_pc", false, "needs_setup", "ready", "ready", "ready", "ready"},
      {"windows_unsupported", with([](auto& s) { s.windows_supported = false; }), "wsl_missing",
       "install_wsl", true, "blocked", "ready", "ready", "ready", "ready"},
      {"no_wsl", default_dependency_state(), "wsl_missing", "install_wsl", true, "needs_setup", "blocked",
       "blocked", "needs_setup", "needs_setup"},
      {"no_distro", with([](auto& s) {
         // Without a distro nothing inside it can be probed, so python, GPU visibility and the WSL
         // UUID go too. The nvidia row is then "needs_setup"; "blocked" is for a GPU that is
         // visible in WSL but whose UUID doesn't match, as in uuids_differ.
         s.wsl_distro_present = s.wsl_python3_present = s.nvidia_wsl_visible = false;
         s.wsl_gpu_uuid.clear();
       }),
       "distro_missing", "install_ubuntu", true, "ready", "needs_setup", "blocked", "needs_setup", "ready"},
      {"python_missing_before_missing_gpu", with([](auto& s) {
         // Python and the GPU are both missing here, which pins the order: the reason must name
         // python, while the nvidia row still shows its own "needs_setup".
         s.wsl_python3_present = s.nvidia_windows_present = s.nvidia_wsl_visible = false;
         s.gpu_uuid.clear();
         s.wsl_gpu_uuid.clear();
       }),
       "python_missing", "install_python3", true, "ready", "ready", "needs_setup", "needs_setup", "ready"},
      {"no_windows_gpu", with([](auto& s) {
         // The WSL side keeps its UUID, so the two UUIDs differ as well. The reason must still be
         // the Windows one, which shows that GPU presence on Windows is checked before the
         // comparison.
         s.nvidia_windows_present = false;
         s.gpu_uuid.clear();
       }),
       "nvidia_windows_missing", "nvidia_driver", false, "ready", "ready", "ready", "needs_setup", "ready"},
      {"no_passthrough", with([](auto& s) {
         s.nvidia_wsl_visible = false;
         s.wsl_gpu_uuid.clear();
       }),
       "nvidia_wsl_missing", "nvidia_driver", false, "ready", "ready", "ready", "needs_setup", "ready"},
      {"uuids_differ", with([](auto& s) { s.wsl_gpu_uuid = "GPU-ffffffff-0000-1111-2222-333344445555"; }),
       "nvidia_wsl_missing", "nvidia_driver", false, "ready", "ready", "ready", "blocked", "ready"},
      {"uuids_equal_but_for_blanks", with([](auto& s) { s.wsl_gpu_uuid = std::string(" \t") + kGpu + "  "; }),
       "ready", "ready", false, "ready", "ready", "ready", "ready", "ready"},
      {"visible_but_empty_wsl_uuid", with([](auto& s) { s.wsl_gpu_uuid.clear(); }), "nvidia_wsl_missing",
       "nvidia_driver", false, "ready", "ready", "ready", "blocked", "ready"},
      {"runtime_invalid", with([](auto& s) { s.runtime_state = "runtime_invalid"; }), "runtime_invalid",
       "materialize_runtime", true, "ready", "ready", "ready", "ready", "blocked"},
      {"runtime_missing", with([](auto& s) { s.runtime_state = "runtime_missing"; }), "runtime_missing",
       "materialize_runtime", true, "ready", "ready", "ready", "ready", "needs_setup"},
      {"runtime_materialization_required",
       with([](auto& s) { s.runtime_state = "runtime_materialization_required"; }), "runtime_missing",
       "materialize_runtime", true, "ready", "ready", "ready", "ready", "needs_setup"},
  };
}

// Checks the plan first and then the report built from it, so a failure tells whether the decision
// or its JSON form is wrong.
TEST(DependencyPlan, ReasonRowsAndStepFollowTheFirstFailingCheck) {
  for (const PlanCase& c : plan_cases()) {
    // The expectations don't stop the loop, so one run can report several failing cases; the trace
    // adds the case name to each failure.
    SCOPED_TRACE(c.name);
    const DependencySetupPlan plan = plan_dependency_setup(c.state);
    EXPECT_EQ(plan.reason, c.reason);
    EXPECT_EQ(plan.repair.id, c.step);
    EXPECT_EQ(plan.repair.app_trigger, c.app_trigger);
    EXPECT_EQ(plan.rows.wsl, c.wsl);
    EXPECT_EQ(plan.rows.ubuntu, c.ubuntu);
    EXPECT_EQ(plan.rows.python, c.python);
    EXPECT_EQ(plan.rows.nvidia, c.nvidia);
    EXPECT_EQ(plan.rows.blender_runtime, c.runtime);
    // The std::string wrapper makes this compare text; two const char* operands would compare
    // addresses.
    EXPECT_EQ(plan.ready, std::string(c.reason) == "ready");
    EXPECT_EQ(plan.restart_required, std::string(c.reason) == "restart_required");

    const json report = dependency_report_json(plan);
    EXPECT_EQ(report["dependency_state"], c.reason);
    EXPECT_EQ(report["repair"]["id"], c.step);
    // The report's "reason" holds the instruction text for the owner, while the plan's reason code
    // goes out as "dependency_state". A reader of the JSON must not mix up the two.
    EXPECT_EQ(report["reason"], report["repair"]["instruction"]);
    EXPECT_EQ(report["ok"], plan.ready);
    // Three outcomes: a pending restart has its own status although "ok" is false, and the other
    // unmet reasons share "blocked_dependency". The no_distro case, for example, gives
    // "blocked_dependency" with "distro_missing" as the detail.
    const char* status = plan.ready              ? "ready"
                         : plan.restart_required ? "restart_required"
                                                 : "blocked_dependency";
    EXPECT_EQ(report["status"], status);
    // Compares the whole object, so an extra or renamed row fails too.
    EXPECT_EQ(report["rows"], (json{{"wsl", c.wsl},
                                    {"ubuntu", c.ubuntu},
                                    {"python", c.python},
                                    {"nvidia", c.nvidia},
                                    {"blender_runtime", c.runtime}}));
  }
}

// Set equality fails on a missing key and on an added one, so a change to the report's keys has to
// be made in this list as well.
TEST(DependencyPlan, ReportCarriesExactlyTheDocumentedKeys) {
  const json report = dependency_report_json(plan_dependency_setup(all_ready()));
  std::set<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.insert(key);
  const std::set<std::string> expected{"blender_runtime",
                                       "blender_runtime_phrase",
                                       "blender_runtime_ready",
                                       "dependency_state",
                                       "gpu_uuid_match",
                                       "nvidia_gpu",
                                       "nvidia_wsl_visible",
                                       "nvidia_windows_present",
                                       "ok",
                                       "python3",
                                       "reason",
                                       "repair",
                                       "restart_required",
                                       "rows",
                                       "selected_distro",
                                       "status",
                                       "windows_supported",
                                       "wsl2",
                                       "wsl_distro_present",
                                       "wsl_gpu_passthrough",
                                       "wsl_installed",
                                       "wsl_python3_present"};
  EXPECT_EQ(keys, expected);
  // The four are id, label, instruction and app_trigger, the fields read by the other tests.
  EXPECT_EQ(report["repair"].size(), 4u);
}

// The summary flags combine several state fields. In distro_missing wsl_installed stays true, yet
// "wsl2" is false because it needs the distro too. In uuids_differ "nvidia_gpu" stays true and
// only "wsl_gpu_passthrough" drops. A "runtime_missing" state is reported as
// "runtime_materialization_required".
TEST(DependencyPlan, SummaryKeysCombineTheFlags) {
  struct Case {
    const char* name;
    DependencyState state;
    bool wsl2, python3, passthrough, nvidia_gpu;
    const char* runtime;
    const char* phrase;
  };
  const std::vector<Case> cases{
      {"ready", all_ready(), true, true, true, true, "runtime_ready", "Blender runtime ready"},
      {"distro_missing", with([](auto& s) { s.wsl_distro_present = false; }), false, true, true, true,
       "runtime_ready", "Blender runtime ready"},
      {"uuids_differ", with([](auto& s) { s.wsl_gpu_uuid = "GPU-other"; }), true, true, false, true,
       "runtime_ready", "Blender runtime ready"},
      {"runtime_invalid", with([](auto& s) { s.runtime_state = "runtime_invalid"; }), true, true, true, true,
       "runtime_invalid", "Blender runtime blocked"},
      {"runtime_missing", with([](auto& s) { s.runtime_state = "runtime_missing"; }), true, true, true, true,
       "runtime_materialization_required", "Preparing Blender runtime"},
      {"no_gpu_no_python", with([](auto& s) {
         // Only the Windows side loses its GPU; the WSL side still claims to see one. Passthrough
         // must be false all the same, since the WSL flag alone doesn't prove it.
         s.nvidia_windows_present = s.wsl_python3_present = false;
         s.gpu_uuid.clear();
       }),
       true, false, false, false, "runtime_ready", "Blender runtime ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = dependency_report_json(plan_dependency_setup(c.state));
    EXPECT_EQ(r["wsl2"], c.wsl2);
    EXPECT_EQ(r["python3"], c.python3);
    EXPECT_EQ(r["wsl_gpu_passthrough"], c.passthrough);
    EXPECT_EQ(r["nvidia_gpu"], c.nvidia_gpu);
    EXPECT_EQ(r["blender_runtime"], c.runtime);
    EXPECT_EQ(r["blender_runtime_phrase"], c.phrase);
  }
}

// Blanks count only when deciding whether a name was given: " \t " becomes "Ubuntu", but " UBUNTU
// " is passed on with its blanks and case untouched.
TEST(DependencyPlan, SelectedDistroDefaultsOnlyWhenBlank) {
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", "Ubuntu"}, {" \t ", "Ubuntu"}, {"ubuntu", "ubuntu"}, {" UBUNTU ", " UBUNTU "}}) {
    DependencyState s = all_ready();
    s.wsl_distro = given;
    // The brackets make blanks in the given name visible in a failure message.
    EXPECT_EQ(plan_dependency_setup(s).selected_distro, expected) << "[" << given << "]";
    EXPECT_EQ(dependency_report_json(plan_dependency_setup(s))["selected_distro"], expected);
  }
}

// The default state has Windows supported but no WSL, so the first thing to repair is the WSL
// install.
TEST(DependencyPlan, DefaultStateReportsWslMissing) {
  const json r = dependency_report_json(plan_dependency_setup(default_dependency_state()));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["status"], "blocked_dependency");
  EXPECT_EQ(r["dependency_state"], "wsl_missing");
  EXPECT_EQ(r["repair"]["id"], "install_wsl");
  EXPECT_EQ(r["repair"]["label"], "Install WSL");
  EXPECT_EQ(r["repair"]["app_trigger"], true);
  EXPECT_EQ(r["selected_distro"], "Ubuntu");
  EXPECT_EQ(r["windows_supported"], true);
  // These two keys are added by preflight_report(), so the plain report must not carry them.
  EXPECT_FALSE(r.contains("runtime_setup"));
  EXPECT_FALSE(r.contains("gpu_uuid"));
}

// Steps are looked up by reason, not by step id: "runtime_invalid" and "runtime_missing" both lead
// to materialize_runtime but carry different labels, whereas the two nvidia reasons share one
// instruction.
TEST(DependencyPlan, StepTextsAreTheOwnerFacingOnes) {
  EXPECT_EQ(repair_step_for("restart_required").instruction,
            "Restart this PC to finish WSL setup, then reopen FrameHopper. Pairing is kept. Availability "
            "stays off.");
  EXPECT_EQ(repair_step_for("runtime_invalid").label, "Repair Blender runtime");
  EXPECT_EQ(repair_step_for("runtime_missing").label, "Prepare Blender runtime");
  EXPECT_EQ(repair_step_for("nvidia_windows_missing").instruction,
            repair_step_for("nvidia_wsl_missing").instruction);
  EXPECT_EQ(repair_step_for("ready").instruction, "This PC is ready for Quibb Bench.");
}

// Builds a well-formed status; the cases that need a wrong type or an absent field write their
// JSON by hand.
json setup_status(const char* phase, bool in_progress) {
  return json{
      {"schema", "quibb.framehopper-runtime-setup.v1"}, {"phase", phase}, {"in_progress", in_progress}};
}

// While in_progress is true, a known working phase is shown as it is and anything else, even
// "failed" or a number, becomes "installing". Otherwise "failed" is shown and other phases leave
// the plan's own row alone. Phase names are case-sensitive, so "Downloading" falls back to
// "installing". Only a real boolean counts: the string "true" leaves "failed" standing, and an
// absent in_progress means not running.
TEST(DependencyPreflightReport, SetupPhaseReplacesOnlyTheRuntimeRow) {
  struct Case {
    json status;
    const char* row;
  };
  // With the runtime missing, the plan's own row is "needs_setup", a value the setup status never
  // supplies in these cases, so an untouched row can be told from a replaced one.
  const DependencyState state = with([](auto& s) { s.runtime_state = "runtime_missing"; });
  const std::vector<Case> cases{
      {setup_status("idle", false), "needs_setup"},
      {setup_status("ready", false), "needs_setup"},
      {setup_status("failed", false), "failed"},
      {setup_status("failed", true), "installing"},
      {setup_status("downloading", true), "downloading"},
      {setup_status("verifying", true), "verifying"},
      {setup_status("checking", true), "checking"},
      {setup_status("installing", true), "installing"},
      {setup_status("", true), "installing"},
      {setup_status("Downloading", true), "installing"},
      {json{{"phase", 7}, {"in_progress", true}}, "installing"},
      {json{{"phase", "failed"}, {"in_progress", "true"}}, "failed"},
      {json{{"phase", "downloading"}}, "needs_setup"},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the status JSON itself identifies a failure.
    SCOPED_TRACE(c.status.dump());
    const json r = preflight_report(state, c.status);
    EXPECT_EQ(r["rows"]["blender_runtime"], c.row);
    // The status is passed through unaltered, including the malformed ones.
    EXPECT_EQ(r["runtime_setup"], c.status);
    // The setup status changes nothing but that row.
    EXPECT_EQ(r["ok"], false);
    // The summary keys still come from the dependency state: even when the row says "failed" or
    // "downloading", the phrase stays "Preparing Blender runtime".
    EXPECT_EQ(r["blender_runtime"], "runtime_materialization_required");
    EXPECT_EQ(r["blender_runtime_phrase"], "Preparing Blender runtime");
    EXPECT_EQ(r["rows"]["wsl"], "ready");
  }
}

TEST(DependencyPreflightReport, AddsTheProbedTexts) {
  DependencyState s = all_ready();
  // The leading blank is ignored when the UUIDs are compared, so "ok" is true below, but the
  // report must show the text as it was probed, blank included.
  s.wsl_gpu_uuid = std::string(" ") + kGpu;
  s.wsl_distro = "ubuntu";
  const json r = preflight_report(s, setup_status("idle", false));
  EXPECT_EQ(r["gpu_uuid"], kGpu);
  EXPECT_EQ(r["wsl_gpu_uuid"], s.wsl_gpu_uuid);
  EXPECT_EQ(r["wsl_distro"], "ubuntu");
  EXPECT_EQ(r["ok"], true);
  // An idle setup leaves the "ready" row from the plan in place.
  EXPECT_EQ(r["rows"]["blender_runtime"], "ready");
}

// The key is absent rather than empty when nothing failed, so its presence is the signal. The
// first check has to run before the failure is added to the same state.
TEST(DependencyPreflightReport, CarriesAFailedRecordSaveOnlyWhenThereIsOne) {
  DependencyState s = all_ready();
  EXPECT_FALSE(preflight_report(s, setup_status("idle", false)).contains("dependency_record_error"));
  // Recorded as a failure that the run carried on after: its message reaches the report, yet "ok"
  // stays true because the record takes no part in the dependency checks.
  s.went_on.add(kDependencyRecordError, fail("Is a directory"));
  const json r = preflight_report(s, setup_status("idle", false));
  // value() falls back to an empty string, so a missing key fails this comparison cleanly;
  // operator[] on a const json requires the key to exist.
  EXPECT_EQ(r.value("dependency_record_error", ""), "Is a directory");
  EXPECT_EQ(r["ok"], true);
}

}  // namespace
}  // namespace qfh
