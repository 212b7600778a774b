// Settings page: the small DOM helpers of every module.

export function byId(id) {
  return document.getElementById(id);
}

// A new element with a class and a text; outside text only ever goes in through textContent.
export function el(tag, className, text) {
  const element = document.createElement(tag);
  if (className) {
    element.className = className;
  }
  if (text !== undefined && text !== null) {
    element.textContent = String(text);
  }
  return element;
}

export function setHidden(element, hidden) {
  element.classList.toggle('hidden', hidden);
}
