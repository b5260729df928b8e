// The text views of a chat bubble (body and thinking): read-only,
// selectable rich text with no frame, no background and no scroll bars,
// whose height follows its text at the width the layout gives it.
#pragma once

#include <QTextBrowser>

namespace fennowl::app::chatui {

class StreamingTextView : public QTextBrowser {
  Q_OBJECT
 public:
  explicit StreamingTextView(QWidget* parent = nullptr);

  // Call after every change of the text: the height is asked again.
  void notifyHeightChanged();
  // While its text is being written (live) the view paints its own
  // background in a bubble's colour; finished, it leaves it to the bubble.
  void setLive(bool live);
  bool isLive() const { return live_; }
  // The document to write into. Until the view has been given its width,
  // this is a document of its own that is not laid out: it becomes the
  // view's document at the first real width, so that text written before
  // (a message filled before it joins the list) is laid out once, at the
  // right width, instead of at a passing one and again.
  QTextDocument* textDocument();
  // Whether the view has been given its width (its text is laid out).
  bool hasWidth() const { return hasWidth_; }
  // Shows `document` (made on this thread, or moved to it) in place of the
  // current one, which is deleted; the view takes it over. Its colours,
  // chosen for `madeFor`, are brought to the view's palette when that has
  // changed since.
  void replaceDocument(QTextDocument* document, const QPalette& madeFor);
  // To be called before `characters` characters in `lines` lines are
  // written into textDocument(): a document that will be very long gets a
  // layout that lays out only what is on screen (LazyTextLayout) before the
  // text arrives. Shorter ones keep the toolkit's layout.
  void prepareFor(qsizetype characters, qsizetype lines);
  // Lays out the text on screen and near it (of a very long document) and
  // takes the height that results, keeping the text on screen where it is.
  void layOutVisible();
  // The text as a copy holds it.
  QString plainText() const;
  // The height of the text at a width (at least 1).
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  // A copy leaves out the invisible marks that make code break by
  // characters.
  QMimeData* createMimeDataFromSelection() const override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void applyWidth(int width);
  // Shows `document`, made lazy first when it is very long.
  void install(QTextDocument* document);
  void watchLayout();
  void fillWithParentBackground();

  int lastWidth_ = -1;
  bool hasWidth_ = false;
  int notifiedHeight_ = -1;
  bool live_ = false;
  QTextDocument* pending_ = nullptr;
  bool layingOutVisible_ = false;
};

}  // namespace fennowl::app::chatui
