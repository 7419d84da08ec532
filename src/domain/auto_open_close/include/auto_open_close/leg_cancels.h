#pragma once

// What a cancel of an AUTO parent did to each of its legs, and what the parent may claim from it.
//
// A parent's cancel is one cancel per working leg; each may go out or fail at the call, be lost
// on its way, be refused by the exchange, or come too late (the leg filled whole first). The
// parent's `cancel_requested` says a cancel stands: true while some leg's cancel is on its way
// or took effect, false once every one was lost, refused or failed. The parent ends CANCELED
// only when some leg's cancel took effect (a leg ended with volume left while its cancel was
// on its way, or a leg never sent was given up for the cancel); legs that all filled end it as
// a filled parent ends, whatever was asked.
//
// Pure functions over the records; the owner of a record holds its lock around them.

#include "auto_open_close/auto_open_close_book.h"

namespace auto_open_close {

// A cancel of the parent was asked: every working leg's cancel is on its way (its call's
// outcome follows with `noteCancelSent`), every leg not sent yet is given up. A leg whose send
// may or may not have happened is left alone.
void markCancelAsked(ParentRecord& parent);
// One cancel of a working leg is about to go: it is on its way from before its call, so a leg
// that ends before the call returns ends with it.
void beginLegCancel(ChildRecord& leg);
// The cancel call of one working leg went out (`sent`) or failed. A failed call takes back
// only its own cancel: another on its way still stands. A cancel that took stays so.
void noteCancelSent(ChildRecord& leg, bool sent);
// One cancel of the leg is known not to have reached the order (lost, refused by the
// exchange); others still on their way stand.
void noteCancelMissed(ChildRecord& leg);
// The leg ended with `traded` contracts filled: any cancel on its way took effect when volume
// was left and the leg had reached the market, else it came too late.
void settleCancelAtEnd(ChildRecord& leg, int traded, bool refused);

bool cancelStands(const ParentRecord& parent);
bool cancelTookEffect(const ParentRecord& parent);
// `cancel_requested` from the legs.
void refreshCancelRequested(ParentRecord& parent);

// The status of a parent whose last leg has ended: CANCELED when its cancel took effect,
// FAILED when every leg handed over was refused (nothing reached the market), else COMPLETED.
ParentStatus endStatusOf(const ParentRecord& parent);

// The first leg of the parent (close legs in order, then the open leg) with that child id or
// client order id; null when none.
ChildRecord* findLeg(ParentRecord& parent, const std::string& id);

}  // namespace auto_open_close
