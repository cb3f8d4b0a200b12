#include "AdaptiveSpin.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<int64_t> gBudgetNs{std::chrono::nanoseconds(AdaptiveSpin::kDefaultBudget).count()};

// Below this a watch is not worth starting.
constexpr int64_t kFloorNs = 1'000;
// How often watching has paid off lately, in 1/256: each wait moves it an
// eighth of the way towards 256 (caught while watching) or towards 0 (the
// other side answered only after this one had gone to sleep, so watching
// longer would not have helped: both share a processor, or the other side is
// slow). Below a quarter this side stops watching.
constexpr int32_t kScoreFull = 256;
constexpr int32_t kScoreOn = 64;
// While it does not watch, one wait in this many still does, and one catch is
// enough to watch again for a while.
constexpr uint32_t kProbeInterval = 1024;
constexpr int32_t kScoreAfterProbe = kScoreOn + 32;
// A sleep at least this long means the other side had nothing to say: it
// tells nothing about watching.
constexpr auto kShortSleep = std::chrono::milliseconds(1);

}  // namespace

void AdaptiveSpin::SetBudget(std::chrono::nanoseconds budget) {
    gBudgetNs.store(budget.count(), std::memory_order_relaxed);
}

bool AdaptiveSpin::StartWatch(uint32_t timeoutMs, std::chrono::nanoseconds& budget, bool& probe) {
    const int64_t budgetNs = gBudgetNs.load(std::memory_order_relaxed);
    watched_ = false;
    // After a wait that found the other side idle the next one does not
    // watch either: an idle region costs no processor time.
    if (budgetNs < kFloorNs || timeoutMs == 0 || lastWaitIdle_) return false;
    ++waits_;
    const bool watching = score_ >= kScoreOn;
    probe = !watching && waits_ % kProbeInterval == 0;
    if (!watching && !probe) return false;
    watched_ = true;
    budget = std::chrono::nanoseconds(budgetNs);
    return true;
}

void AdaptiveSpin::Caught(bool probe) {
    score_ += (kScoreFull - score_) / 8;
    if (probe) score_ = std::max(score_, kScoreAfterProbe);
    lastWaitIdle_ = false;
}

void AdaptiveSpin::SleepStarted() { sleepStart_ = std::chrono::steady_clock::now(); }

void AdaptiveSpin::SleepEnded(bool satisfied) {
    const bool shortSleep = std::chrono::steady_clock::now() - sleepStart_ < kShortSleep;
    if (watched_ && satisfied && shortSleep) score_ -= score_ / 8 + 1;
    lastWaitIdle_ = !(satisfied && shortSleep);
}
