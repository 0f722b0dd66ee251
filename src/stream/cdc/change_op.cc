/*
 * Turns the three times of a changed node into one operation. The entry overload reads the times
 * and the type from a document entry and hands them to the main overload, which reduces them to
 * four yes-or-no facts and walks a fixed rule table until a rule fits. Nothing is kept between
 * calls, so the outcome depends on the arguments alone.
 */
#include "stream/cdc/change_op.h"

#include "format/document/doc_key_value.h"
#include "format/document/time_and_uniq.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The uniquifier counts too: two changes at the same time that differ in it are not the same.
constexpr bool Same(const TimeAndUniq& a, const TimeAndUniq& b) {
  return a.Time() == b.Time() && a.Uniq() == b.Uniq();
}

// Each rule names what it asks of: ct set, dt set, ut equal to ct, ut equal to dt. The first
// that fits decides; kSetIfCreated is COP_SET for a leaf or in an initial copy, else COP_MERGE.
enum Want : uint8_t { kNo, kYes, kAny };
// 0 lies outside ChangeOp, whose values start at 1, so the marker cannot be mistaken for an
// operation.
constexpr int kSetIfCreated = 0;
struct Rule {
  Want ctSet, dtSet, utIsCt, utIsDt;
  int op;
};
// Together the rows cover all combinations of the four facts, so a rule always fits. A map with ct
// 5, ut 5, dt 0 meets the fifth row: COP_MERGE, or COP_SET in an initial copy. With ct 5, ut 8, dt
// 8 the second row gives COP_DELETE.
constexpr Rule kRules[] = {
    {kYes, kYes, kYes, kYes, COP_SET},      {kYes, kYes, kNo, kYes, COP_DELETE},
    {kYes, kYes, kNo, kNo, COP_MERGE},      {kYes, kYes, kYes, kNo, kSetIfCreated},
    {kYes, kNo, kYes, kAny, kSetIfCreated}, {kYes, kNo, kNo, kAny, COP_MERGE},
    {kNo, kYes, kAny, kYes, COP_DELETE},    {kNo, kYes, kAny, kNo, COP_MERGE},
    {kNo, kNo, kAny, kAny, COP_MERGE},
};

constexpr bool Fits(Want want, bool value) { return want == kAny || (want == kYes) == value; }

}  // namespace

ChangeOpDecision DecideChangeOp(const ChangeRowTimes& row, bool isLeaf, const TimeAndUniq& ctIn,
                                const TimeAndUniq& utIn, const TimeAndUniq& dtIn) {
  ChangeOpDecision decision{.opTime = static_cast<int64_t>(utIn.Time())};
  TimeAndUniq ct = ctIn, ut = utIn, dt = dtIn;
  if (ct.Time() == 0 && ut.Time() == 0 && dt.Time() == 0) {
    VEKT_TRACE(StreamsListener, Debug, "ct|ut|dt==0, set them to %llu", row.rowTs);
    ct = ut = dt = TimeAndUniq{row.rowTs, 0};
  }
  const bool ctSet = ct.Time() != 0, dtSet = dt.Time() != 0;
  const bool utIsCt = Same(ut, ct), utIsDt = Same(ut, dt);
  for (const Rule& rule : kRules) {
    if (Fits(rule.ctSet, ctSet) && Fits(rule.dtSet, dtSet) && Fits(rule.utIsCt, utIsCt) &&
        Fits(rule.utIsDt, utIsDt)) {
      decision.op = rule.op != kSetIfCreated    ? static_cast<ChangeOp>(rule.op)
                    : isLeaf || row.initialCopy ? COP_SET
                                                : COP_MERGE;
      break;
    }
  }
  VEKT_TRACE(StreamsListener, Debug, "rowts:%lld ct:%lld ut:%lld dt:%lld op:%s", row.rowTs,
             ct.Time(), ut.Time(), dt.Time(), changeOpToString(decision.op));
  return decision;
}

ChangeOpDecision DecideChangeOp(const ChangeRowTimes& row, const DocKeyValue& entry) {
  const FIELDTYPE type = entry.GetType();
  const bool isLeaf = type != FIELD_TYPE_DOCUMENT && type != FIELD_TYPE_ARRAY;
  return DecideChangeOp(row, isLeaf, *entry.GetCreateTime(), *entry.GetUpdateTime(),
                        *entry.GetDeleteTime());
}

}  // namespace vekt::fs
