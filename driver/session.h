// Unit session: snapshot sessions (cow_session) and change tracking (ct_session), their
// reference counting, and the registry lists through which the other units find them.
//
// Placeholder: only the registry operations that module unload, the last close of the
// control device and the error-all command call are declared here yet. The records and the
// remaining operations are filled in by the session work. With no session or tracking
// record able to exist, each operation below is what it is for empty lists.
#pragma once

struct cow_session;
struct ct_session;

// Unload, after every session was stopped (workLock held): takes every change-tracking
// record's hook off its device (unset_mrf, put_smrf), unlinks and frees the record. Queued
// change records point to these records, so the queue must be emptied
// (shutdown_flush_changed_recores) after the hooks are off and before the first record is
// freed.
void stop_all_cts(void);
// Last close of the control device: marks the tracking of every listed session as having
// missed writes.
void clear_all_cts(void);
// IOCTL_ERROR_CTS: marks every started change-tracking record as having missed writes.
void error_all_cts(void);
