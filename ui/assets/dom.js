// Building DOM nodes without markup strings, so texts from the agent are never parsed as HTML.

export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

// A definition list from [term, value] pairs; a value may be a node.
export function facts(pairs, attributes = {}) {
  const list = element('dl', { class: 'facts', ...attributes });
  for (const [term, value, id] of pairs) {
    list.append(element('dt', {}, term), element('dd', id ? { id } : {}, value));
  }
  return list;
}
