'use strict';
// Reply forms of the time-entries endpoint that a real server may produce and the seeded server does not: results
// without clientId (or without startedAt too), in another order, with the alias keys, fewer of them, refused entries
// and whole-request refusals of single-entry batches. Set with PUT /__control/sync-reply-forms; forgotten at reset.
//
// {
//   omit: ["clientId", "startedAt"],        // keys left out of every result
//   startedAtForm: "utc-fraction" | "utc-z", // how results write startedAt (default: as the entry sent it)
//   reverse: true,                           // results in reverse order
//   dropLast: N,                             // the last N results are left out
//   aliases: true,                           // "id" for "timeEntryId", "synced": true|false for "status"
//   emptyEntries: true,                      // "entries": [] whatever was sent
//   durations: true,                         // every result carries "normalizedDurationSeconds" (as sent if unset)
//   refuse: [{ clientId?, projectId?, code, via?: "error"|"reason", times? }],   // refused results (not stored)
//   acceptWithoutId: [clientId, ...],        // "status":"SYNCED" with an empty "timeEntryId" (not stored)
//   single: [{ clientId, status, code, times? }],  // a batch of just this entry is refused as a whole
//   statusWords: { clientId: word },         // the result of that entry carries this status text instead
// }

let forms = {};

function reset() {
  forms = {};
}

function set(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('reply forms must be an object');
  forms = value;
  return forms;
}

// A rule with `times` is used that many times, then forgotten.
function take(list, match) {
  if (!Array.isArray(list)) return null;
  for (let i = 0; i < list.length; i++) {
    const r = list[i];
    if (!match(r)) continue;
    if (typeof r.times === 'number') {
      r.times--;
      if (r.times <= 0) list.splice(i, 1);
    }
    return r;
  }
  return null;
}

// A refusal of the whole request, or null.
function requestRefusal(entries) {
  if (!Array.isArray(entries) || entries.length !== 1) return null;
  const e = entries[0] || {};
  const r = take(forms.single, (x) => x.clientId === e.clientId);
  if (!r) return null;
  return { status: r.status || 409, body: { code: r.code, message: `refused: ${r.code}`, retryable: false } };
}

// A result that replaces the normal handling of this entry, or null.
function entryOverride(e) {
  const clientId = e && typeof e.clientId === 'string' ? e.clientId : undefined;
  const startedAt = e && typeof e.startedAt === 'string' ? e.startedAt : undefined;
  const r = take(forms.refuse, (x) => (x.clientId === undefined || x.clientId === clientId) &&
    (x.projectId === undefined || (e && x.projectId === e.projectId)));
  if (r) {
    const out = { clientId, startedAt, status: 'REJECTED' };
    if (r.via === 'reason') out.reason = r.code;
    else out.error = { code: r.code, message: `refused: ${r.code}`, retryable: false };
    return { failed: true, result: out };
  }
  if (Array.isArray(forms.acceptWithoutId) && forms.acceptWithoutId.includes(clientId)) {
    return { failed: false, result: { clientId, timeEntryId: '', startedAt, status: 'SYNCED' } };
  }
  return null;
}

function rewriteStart(text) {
  const t = Date.parse(text);
  if (Number.isNaN(t)) return text;
  const iso = new Date(t).toISOString();  // "2026-01-05T09:00:00.000Z"
  if (forms.startedAtForm === 'utc-fraction') return iso.replace('.000Z', '.250000Z');
  if (forms.startedAtForm === 'utc-z') return iso.replace('.000Z', 'Z');
  return text;
}

// The results as the configured server would write them.
function shape(results, entries) {
  if (forms.emptyEntries) return [];
  let out = results.map((r, i) => {
    const x = { ...r };
    if (forms.durations && x.normalizedDurationSeconds === undefined && entries && entries[i]) {
      x.normalizedDurationSeconds = entries[i].durationSeconds;
    }
    if (x.startedAt !== undefined) x.startedAt = rewriteStart(x.startedAt);
    if (forms.aliases) {
      if ('timeEntryId' in x) {
        x.id = x.timeEntryId;
        delete x.timeEntryId;
      }
      if ('status' in x) {
        x.synced = x.status === 'SYNCED';
        delete x.status;
      }
    }
    if (forms.statusWords && typeof x.clientId === 'string' && x.clientId in forms.statusWords) {
      x.status = forms.statusWords[x.clientId];
    }
    for (const k of forms.omit || []) delete x[k];
    return x;
  });
  if (forms.reverse) out.reverse();
  if (forms.dropLast) out = out.slice(0, Math.max(0, out.length - forms.dropLast));
  return out;
}

module.exports = { reset, set, requestRefusal, entryOverride, shape };
