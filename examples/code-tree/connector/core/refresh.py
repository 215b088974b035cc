"""Asking a hub what to believe: the fetcher (`core.hub`) is asked for each
document trust needs, in turn, and trust (`core.trust`) is handed the bytes.

Nothing is saved here: the caller saves what was believed, with
`core.trust_store`. The updater's check and enrolment both ask through this;
enrolment sits a layer below the updater and cannot import it.
"""

from connector.core import hub_format, trust, trust_store


def refresh(state, where, config):
    """The manifest of the hub `where`, believed under `state`'s root after
    the hub's root rotations; the kept one when the hub says it has not
    changed, checked as a fresh one is. Updates `state` (not yet saved)."""
    root = state.root
    for _ in range(config.max_root_rotations):
        name = hub_format.root_name(root.version + 1)
        data = where.read(name, config.max_root_bytes, optional=True)
        if data is None:
            break
        root = trust.next_root(root, data, f"hub {where} {name}")
    trust.rotated(state, root, f"hub {where}")
    source = str(where)
    copy = where.fetch(hub_format.MANIFEST, config.max_manifest_bytes,
                       kept=trust_store.kept_copy(state, source, config.max_manifest_bytes))
    return trust.take_manifest(state, root, copy, source, f"hub {where} manifest")


def trusted_manifest(where, pinned, settings, state_dir, config, progress, env_path):
    """(manifest, trust state) of the hub `where`, believed under the pinned
    root and this user's state in `state_dir` (None: a new state, written
    nowhere); unsigned only where the installation's own file says so
    (CONNECTOR_HUB_UNSIGNED in `settings`), which each use says in a line."""
    if pinned is None:
        if not settings.get("CONNECTOR_HUB_UNSIGNED"):
            raise trust.TrustError(
                f"hub {where}: no root of trust is pinned, so nothing the hub serves is believed; give this "
                f"installation the hub's root, as root: tollvane-connector enroll {where} --root ROOT.json")
        progress(f"warning: hub {where}: its manifest is taken unsigned, as CONNECTOR_HUB_UNSIGNED in {env_path} "
                 f"allows")
        data = where.read(hub_format.MANIFEST, config.max_manifest_bytes)
        state = trust_store.load(state_dir, None, config.max_state_bytes) if state_dir else trust.State("", None)
        return trust.unsigned_manifest(data, f"hub {where} manifest"), state
    state = trust_store.load(state_dir, pinned, config.max_state_bytes) if state_dir else trust.State("", pinned)
    return refresh(state, where, config), state
