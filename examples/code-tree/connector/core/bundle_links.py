"""Following a bundle's symbolic links through each other before any is
made, as the system will follow them once they are: `..` after a link from
where the link leads, names below one that does not exist (or below a file)
counted as missing, every link passed through counted against the bound on
hops. Without recursion, and each link followed once: where it leads is kept
for the links that pass through it.
"""

import array

from connector.core.bundle_archive import IS_DIRECTORY, ROOT, Fault, Kind


class _Walk:
    """One link on its way to its target: the pieces of the target, how many
    of them it has taken, the entry reached, how many names below that entry
    do not exist, and the links it has passed through (itself included)."""
    __slots__ = ("link", "pieces", "taken", "at", "missing", "hops")

    def __init__(self, tree, link):
        self.link, self.pieces = link, tree.target(link).split("/")
        self.taken, self.at, self.missing, self.hops = 0, tree.parent[link], 0, 1


def follow(tree):
    """Follows each link of `tree` (core.bundle's) through the others; Fault
    for one that leads out of the tree, round in a loop or through more
    links than the limit."""
    kinds, children, parent, hop_limit = tree.kind, tree.children, tree.parent, tree.limits.link_hops
    link_kind = Kind.LINK.value
    n = len(kinds)
    done = bytearray(n)
    end_at, end_missing, end_hops = (array.array("q", [0]) * n for _ in range(3))
    too_many = f"passes through more than {hop_limit} links"
    for first in tree.links:
        if done[first]:
            continue
        stack = [_Walk(tree, first)]
        while stack:
            walk = stack[-1]
            link, pieces, i, at, missing, hops = walk.link, walk.pieces, walk.taken, walk.at, walk.missing, walk.hops
            pushed = False
            while i < len(pieces):
                piece = pieces[i]
                i += 1
                if piece in ("", "."):
                    continue
                if piece == "..":
                    if missing:
                        missing -= 1
                    elif at == ROOT:
                        raise Fault(f"link {tree.shown_name(link)} leads out of the tree")
                    else:
                        at = parent[at]
                    continue
                if missing or not IS_DIRECTORY[kinds[at]]:
                    missing += 1
                    continue
                if at == ROOT and piece != tree.top:
                    raise Fault(f"link {tree.shown_name(link)} leads out of the tree")
                child = children.get(f"{at}/{piece}")
                if child is None:
                    missing += 1
                elif kinds[child] != link_kind:
                    at = child
                elif done[child]:
                    at, missing = end_at[child], end_missing[child]
                    hops += end_hops[child]
                    if hops > hop_limit:
                        raise Fault(f"link {tree.shown_name(link)} {too_many}")
                elif any(w.link == child for w in stack):
                    raise Fault(f"link {tree.shown_name(link)} leads round in a loop")
                elif len(stack) >= hop_limit:
                    raise Fault(f"link {tree.shown_name(stack[0].link)} {too_many}")
                else:
                    # On through that link first; this one goes on from it afterwards.
                    walk.taken, walk.at, walk.missing, walk.hops = i - 1, at, missing, hops
                    stack.append(_Walk(tree, child))
                    pushed = True
                    break
            if pushed:
                continue
            if at == ROOT and not missing:
                raise Fault(f"link {tree.shown_name(link)} leads out of the tree")
            done[link] = 1
            end_at[link], end_missing[link], end_hops[link] = at, missing, hops
            stack.pop()
