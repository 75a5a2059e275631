// A windowed list: only the rows in view plus a margin are in the page; two pads above and below
// stand for the rest, so the scroll bar, the wheel and the keys (Home, End, PageUp, PageDown) work
// as on a full list. Row heights are estimated until a row has been drawn once, then measured;
// a tree of sums turns a scroll position into a row index in log time.

export interface Rows {
  count(): number;
  /** A new element for row i. */
  draw(i: number): HTMLElement;
}

const ESTIMATE = 52; // px, a one-line message with its author line
const MARGIN = 12; // rows drawn beyond each edge of the view
const MAX_SPACE = 8_000_000; // px; well below what browsers allow an element

export class WindowedList {
  private height = new Float64Array(0);
  private tree = new Float64Array(1); // Fenwick tree over height, 1-based
  private n = 0;
  private readonly drawn = new Map<number, HTMLElement>();
  private pending = 0;
  private stick = true;
  /** When a scroll not made here last moved the list, and where this code last put it. */
  private movedAt = -Infinity;
  private placed = 0;

  constructor(
    readonly scroller: HTMLElement,
    private readonly above: HTMLElement,
    private readonly list: HTMLElement,
    private readonly below: HTMLElement,
    private readonly rows: Rows,
  ) {
    scroller.addEventListener("scroll", () => {
      if (Math.abs(scroller.scrollTop - this.placed) > 1) this.movedAt = performance.now();
      this.stick = this.nearEnd();
      this.schedule();
    });
    new ResizeObserver(() => this.schedule()).observe(scroller);
    // Home and End go to the true ends: heights learnt on the way must not stop them short.
    scroller.addEventListener("keydown", (e) => {
      if (e.altKey || e.shiftKey || e.metaKey || e.target !== scroller) return;
      if (e.key === "End") {
        e.preventDefault();
        this.scrollToEnd();
      } else if (e.key === "Home") {
        e.preventDefault();
        this.scrollToRow(0);
      }
    });
  }

  /** Rows shown are within this many pixels of the end. */
  nearEnd(px = 40): boolean {
    const s = this.scroller;
    return s.scrollHeight - s.scrollTop - s.clientHeight < px;
  }

  /** Rows from `from` on have changed (or the count did): they are drawn again. */
  changed(from = 0): void {
    const count = this.rows.count();
    if (count !== this.n) this.resize(count);
    for (const [i, el] of this.drawn) {
      if (i >= from) {
        el.remove();
        this.drawn.delete(i);
      }
    }
    this.schedule();
  }

  /** Everything is new: heights are estimated again. */
  reset(): void {
    this.n = 0;
    this.height = new Float64Array(0);
    this.tree = new Float64Array(1);
    this.drawn.clear();
    this.list.replaceChildren();
    this.stick = true;
    this.changed(0);
  }

  scrollToEnd(): void {
    this.stick = true;
    this.movedAt = -Infinity;
    this.render();
  }

  scrollToRow(i: number): void {
    this.stick = false;
    this.movedAt = -Infinity;
    const { scale } = this.spaces(this.scroller.clientHeight || 600);
    this.scroller.scrollTop = this.prefix(Math.max(0, Math.min(i, this.n))) / scale;
    this.placed = this.scroller.scrollTop;
    this.render();
    // Centred, unless scroll positions are scaled (a small move would then be a long way).
    if (this.spaces(this.scroller.clientHeight || 600).scale === 1) this.drawn.get(i)?.scrollIntoView({ block: "center" });
  }

  /** The element of row i when it is drawn. */
  element(i: number): HTMLElement | undefined {
    return this.drawn.get(i);
  }

  get sticking(): boolean {
    return this.stick;
  }

  private schedule(): void {
    if (this.pending) return;
    this.pending = requestAnimationFrame(() => {
      this.pending = 0;
      this.render();
    });
  }

  private resize(count: number): void {
    const cap = this.height.length;
    if (count > cap) {
      // Grown by doubling, and the tree rebuilt over the whole capacity in linear time.
      let size = Math.max(1024, cap);
      while (size < count) size *= 2;
      const h = new Float64Array(size);
      h.set(this.height.subarray(0, this.n));
      h.fill(ESTIMATE, this.n, count);
      this.height = h;
      const t = new Float64Array(size + 1);
      for (let k = 1; k <= size; k++) {
        t[k] = (t[k] ?? 0) + (h[k - 1] ?? 0);
        const up = k + (k & -k);
        if (up <= size) t[up] = (t[up] ?? 0) + (t[k] ?? 0);
      }
      this.tree = t;
    } else {
      // Rows beyond the count weigh nothing.
      for (let i = this.n; i < count; i++) {
        this.height[i] = ESTIMATE;
        this.add(i, ESTIMATE);
      }
      for (let i = count; i < this.n; i++) {
        this.add(i, -(this.height[i] ?? 0));
        this.height[i] = 0;
      }
    }
    this.n = count;
    for (const i of [...this.drawn.keys()]) {
      if (i >= count) {
        this.drawn.get(i)?.remove();
        this.drawn.delete(i);
      }
    }
  }

  private add(i: number, delta: number): void {
    const size = this.height.length;
    for (let k = i + 1; k <= size; k += k & -k) this.tree[k] = (this.tree[k] ?? 0) + delta;
  }

  /** Sum of the heights of rows 0..i-1. */
  private prefix(i: number): number {
    let s = 0;
    for (let k = i; k > 0; k -= k & -k) s += this.tree[k] ?? 0;
    return s;
  }

  /** The row at offset y. */
  private at(y: number): number {
    let pos = 0;
    let rest = y;
    const size = this.height.length;
    let step = 1;
    while (step * 2 <= size) step *= 2;
    for (; step > 0; step >>= 1) {
      const next = pos + step;
      if (next <= size && (this.tree[next] ?? 0) <= rest) {
        pos = next;
        rest -= this.tree[next] ?? 0;
      }
    }
    return Math.min(pos, Math.max(0, this.n - 1));
  }

  /** The list's full height, and the scroll height the page is given for it: browsers cap an
   *  element's height (some 16 to 33 million pixels), so past MAX_SPACE scroll positions are
   *  scaled to list positions. */
  private spaces(view: number): { total: number; space: number; scale: number } {
    const total = this.prefix(this.n);
    const space = Math.min(total, MAX_SPACE);
    const scale = total > space ? (total - view) / Math.max(1, space - view) : 1;
    return { total, space, scale };
  }

  private render(): void {
    const s = this.scroller;
    const n = this.n;
    if (n === 0) {
      this.list.replaceChildren();
      this.above.style.height = this.below.style.height = "0px";
      return;
    }
    const view = s.clientHeight || 600;
    const { total, space, scale } = this.spaces(view);
    const scaled = scale !== 1;
    const top = this.stick ? Math.max(0, total - view) : Math.min(s.scrollTop * scale, Math.max(0, total - view));
    // The row at the top of the view keeps its place while heights above it become known.
    const anchor = this.at(top);
    const anchorOffset = top - this.prefix(anchor);
    const first = Math.max(0, anchor - MARGIN);
    const last = Math.min(n - 1, this.at(top + view) + MARGIN);
    for (const [i, el] of this.drawn) {
      if (i < first || i > last) {
        el.remove();
        this.drawn.delete(i);
      }
    }
    const els: HTMLElement[] = [];
    for (let i = first; i <= last; i++) {
      let el = this.drawn.get(i);
      if (el === undefined) {
        el = this.rows.draw(i);
        el.dataset["row"] = String(i);
        this.drawn.set(i, el);
      }
      els.push(el);
    }
    this.list.replaceChildren(...els);
    const pads = (): void => {
      if (!scaled) {
        this.above.style.height = `${this.prefix(first)}px`;
        this.below.style.height = `${this.prefix(n) - this.prefix(last + 1)}px`;
        return;
      }
      // Scaled: the drawn rows are put where the view is, the anchor row at its offset.
      const at = this.stick ? space - view : s.scrollTop;
      const above = Math.max(0, at - (this.prefix(anchor) + anchorOffset - this.prefix(first)));
      const rows = this.prefix(last + 1) - this.prefix(first);
      this.above.style.height = `${above}px`;
      this.below.style.height = `${Math.max(0, space - above - rows)}px`;
    };
    pads();
    // Measured once drawn; the pads follow.
    for (let i = first; i <= last; i++) {
      const h = this.drawn.get(i)?.offsetHeight ?? ESTIMATE;
      const d = h - (this.height[i] ?? ESTIMATE);
      if (d !== 0) {
        this.height[i] = h;
        this.add(i, d);
      }
    }
    pads();
    // Set only when it must move: setting it stops a smooth scroll under way (keys, wheel).
    // While the person scrolls (a key's smooth scroll, the wheel, a drag) rows may shift a little
    // under the view rather than stop the scroll.
    const scrolling = performance.now() - this.movedAt < 150;
    const want = this.stick
      ? s.scrollHeight - s.clientHeight
      : scaled
        ? s.scrollTop
        : this.prefix(anchor) + anchorOffset;
    if (Math.abs(s.scrollTop - want) > 1 && (this.stick || !scrolling)) s.scrollTop = want;
    this.placed = s.scrollTop;
    if (scrolling && !this.stick) setTimeout(() => this.schedule(), 160);
  }
}
