// Which project the tracker view has selected, and when the choice is remembered as "last_project_id".

export interface Project {
  remote_id: string;
  name: string;
  org_name: string;
  org_id: string;
}

// A plain loop: every tick of a hidden window looks its project up, and a callback would be an object per tick.
function byId(list: readonly Project[], id: string | null | undefined): Project | undefined {
  if (id == null) return undefined;
  for (let i = 0; i < list.length; i++) if (list[i].remote_id === id) return list[i];
  return undefined;
}

/** After a load: a running session's project first, then the current choice, the remembered one, the first. */
export function selectOnLoad(
  list: readonly Project[],
  current: Project | null,
  timerProjectId: string | null,
  lastProjectId: string | null,
): Project | null {
  if (list.length === 0) return null;
  if (timerProjectId != null) return byId(list, timerProjectId) ?? current;
  if (current && byId(list, current.remote_id)) return byId(list, current.remote_id)!;
  return byId(list, lastProjectId) ?? list[0];
}

/** A tick naming another listed project selects it and remembers it; null when nothing changes. */
export function followTick(list: readonly Project[], current: Project | null, projectId: string): Project | null {
  const p = byId(list, projectId);
  return p && p.remote_id !== current?.remote_id ? p : null;
}

export function chooseProject(list: readonly Project[], id: string): Project | null {
  return byId(list, id) ?? null;
}

export function projectLabel(p: Project): string {
  return p.org_name ? `${p.org_name} — ${p.name}` : p.name;
}
