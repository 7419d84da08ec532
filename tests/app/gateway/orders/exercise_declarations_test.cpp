// The declarations' held lots: an acceptance holds its volume, a withdrawal gives it back, an
// execution keeps it for its close trade, and an acceptance that reaches us after the
// declaration's end (its answer overtaken by the execution) holds nothing.

#include "orders/exercise_declarations.h"

#include <gtest/gtest.h>

namespace {

using gateway_detail::ExerciseDeclarations;

struct Report {
    bool standing;
    bool executed;
    bool live;
};

TEST(ExerciseDeclarations, HeldLotsFollowTheDeclarationsOwnOrder) {
    const Report accepted{true, false, true};
    const Report executed{false, true, true};
    const Report withdrawn{false, false, true};
    const Report answerRow{true, false, false};
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::vector<int> held;  // the change each report makes
    };
    const std::vector<Case> cases = {
        {"accepted then withdrawn", {accepted, withdrawn}, {2, -2}},
        {"accepted then executed", {accepted, executed}, {2, 0}},
        {"accepted twice", {accepted, accepted}, {2, 0}},
        {"executed, then its held acceptance", {executed, accepted}, {0, 0}},
        {"withdrawn, then its held acceptance", {withdrawn, accepted, withdrawn}, {0, 0, 0}},
        {"listed standing, then withdrawn live", {answerRow, withdrawn}, {0, -2}},
    };
    for (const auto& c : cases) {
        ExerciseDeclarations d;
        for (size_t i = 0; i < c.reports.size(); ++i) {
            const Report& r = c.reports[i];
            EXPECT_EQ(d.noteExercise("DCE", "  77", 2, r.standing, r.executed, r.live).volume,
                      c.held[i])
                << c.name << ", report " << i;
        }
    }
}

TEST(ExerciseDeclarations, AClearedDayForgetsWhatEnded) {
    ExerciseDeclarations d;
    d.noteExercise("DCE", "77", 1, false, true, true);
    d.clear();
    EXPECT_EQ(d.noteExercise("DCE", "77", 1, true, false, true).volume, 1);
}

}  // namespace
