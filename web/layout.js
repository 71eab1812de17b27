// Where the run panel sits: on a wide screen beside the actions; on a narrow one in a list item
// right after the action that opened it.
import { el } from './dom.js';

const WIDE = '(min-width: 960px)';

export const isWide = () => window.matchMedia(WIDE).matches;

// Places host, the panel, and brings it into view; signal ends the page's life.
export function panelPlace(host, signal) {
  const home = { parent: null };
  // Widened (a rotated tablet, a resized window): the panel goes back beside the actions.
  const wide = window.matchMedia(WIDE);
  const widened = (e) => {
    if (e.matches && home.parent) place(null);
  };
  wide.addEventListener('change', widened);
  signal.addEventListener('abort', () => wide.removeEventListener('change', widened), {
    once: true,
  });

  // On a narrow screen the panel goes into a list item right after the action's own.
  const slot = el('li', { class: 'panel-slot' });
  function place(near) {
    if (!home.parent) home.parent = host.parentNode;
    if (isWide() || !near) {
      if (host.parentNode !== home.parent) home.parent.append(host);
      slot.remove();
    } else {
      if (slot.previousSibling !== near) near.after(slot);
      if (host.parentNode !== slot) slot.append(host);
    }
  }

  // On a phone what one sees after pressing is the run; on a wide screen it is beside already.
  function reveal() {
    const box = host.getBoundingClientRect();
    if (!isWide() || box.top < 0 || box.top > window.innerHeight - 120) {
      host.scrollIntoView({ block: 'start' });
    }
  }

  return { place, reveal };
}
